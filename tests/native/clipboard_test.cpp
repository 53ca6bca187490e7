// The X11 pasteboard against the Xvfb display that scripts/test starts (VELLMOR_TEST_DISPLAY), with
// other X clients standing for the person's programs: xclip, and owners that misbehave. Without that
// display the tests skip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spng.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "agent/lib/process.h"
#include "agent/native/linux/clip_image.h"
#include "agent/native/linux/testing.h"
#include "agent/native/vlm.h"
#include "tests/native/x_selection.h"
#include "tests/support/temp_dir.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using testing::fetch;
using testing::eventually;
using testing::xclipCopy;
using testing::xclipPaste;
using testing::xOwner;

struct clipRead {
  int kind = VLM_CLIP_NONE;
  std::string bytes;
};

clipRead readClip() {
  clipRead r;
  std::size_t len = 0;
  std::unique_ptr<std::uint8_t, decltype(&std::free)> buf(vlm_clip_read(&r.kind, &len), std::free);
  if (buf) r.bytes.assign(reinterpret_cast<const char*>(buf.get()), len);
  return r;
}

std::uint64_t setText(std::string_view s) { return vlm_clip_set(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), nullptr, 0); }
std::uint64_t setPicture(std::string_view png) {
  return vlm_clip_set(nullptr, 0, reinterpret_cast<const std::uint8_t*>(png.data()), png.size());
}

std::string lastError() {
  std::unique_ptr<char, decltype(&std::free)> e(vlm_clip_error(), std::free);
  return e ? e.get() : "";
}

// A w x h picture of smooth colours with a see-through corner.
std::vector<std::uint8_t> gradient(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / w), p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = static_cast<std::uint8_t>((x + y) % 256), p[3] = x < 4 && y < 4 ? 0 : 255;
    }
  return px;
}

// The RGBA pixels of a PNG file; empty when it does not decode.
std::vector<std::uint8_t> pixelsOf(std::string_view png, int* w = nullptr) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  spng_set_png_buffer(ctx.get(), png.data(), png.size());
  spng_ihdr ihdr{};
  std::size_t size = 0;
  if (spng_get_ihdr(ctx.get(), &ihdr) || spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)) return {};
  std::vector<std::uint8_t> out(size);
  if (spng_decode_image(ctx.get(), out.data(), size, SPNG_FMT_RGBA8, 0)) return {};
  if (w) *w = static_cast<int>(ihdr.width);
  return out;
}

// A 24-bit BMP file of the picture, bottom-up, as a program that copies BMP writes it.
std::string bmpOf(const std::vector<std::uint8_t>& px, int w, int h) {
  const int stride = (w * 3 + 3) / 4 * 4;
  std::string f(54 + static_cast<std::size_t>(stride) * h, '\0');
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; i++) f[at + i] = static_cast<char>(v >> (8 * i));
  };
  f[0] = 'B', f[1] = 'M';
  put32(2, static_cast<std::uint32_t>(f.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(w));
  put32(22, static_cast<std::uint32_t>(h));
  f[26] = 1, f[28] = 24;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      std::size_t at = 54 + static_cast<std::size_t>(h - 1 - y) * stride + x * 3;
      f[at] = static_cast<char>(p[2]), f[at + 1] = static_cast<char>(p[1]), f[at + 2] = static_cast<char>(p[0]);
    }
  return f;
}

std::string jpegOf(const std::vector<std::uint8_t>& px, int w, int h) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long len = 0;
  tjCompress2(tj, px.data(), w, w * 4, h, TJPF_RGBA, &out, &len, TJSAMP_444, 95, 0);
  std::string s(reinterpret_cast<const char*>(out), len);
  tjFree(out);
  tjDestroy(tj);
  return s;
}

// The pixels a JPEG decodes to, for comparing with what became of it.
std::vector<std::uint8_t> jpegPixels(const std::string& jpeg, int w, int h) {
  tjhandle tj = tjInitDecompress();
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), px.data(), w, w * 4, h, TJPF_RGBA, 0);
  tjDestroy(tj);
  return px;
}

// The opaque pixels of a picture, as a BMP without alpha keeps them.
std::vector<std::uint8_t> opaque(std::vector<std::uint8_t> px) {
  for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  return px;
}

class X11Clip : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::testDisplay().empty()) {
      GTEST_SKIP() << "VELLMOR_TEST_DISPLAY is not set: scripts/test starts Xvfb and names it there";
    }
    ::setenv("DISPLAY", testing::testDisplay().c_str(), 1);
  }

  std::string file(const std::string& name, const std::string& data) {
    std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  testing::TempDir dir;
};

TEST_F(X11Clip, TextCopiedElsewhereIsReadAndCountedAndTheWriteIsPastedInEveryTextForm) {
  std::uint64_t before = vlm_clip_count();
  ASSERT_GT(before, 0u);
  {
    xclipCopy copy(file("t", "grüße, Welt"));
    ASSERT_TRUE(copy.ok());
    EXPECT_TRUE(eventually([&] { return vlm_clip_count() > before; }));
    clipRead r = readClip();
    EXPECT_EQ(r.kind, VLM_CLIP_TEXT);
    EXPECT_EQ(r.bytes, "grüße, Welt");
  }

  std::uint64_t was = vlm_clip_count();
  std::uint64_t n = setText("über 100 €");
  ASSERT_NE(n, 0u) << lastError();
  EXPECT_GT(n, was);
  EXPECT_EQ(vlm_clip_count(), n);  // the count that the write gave is the one in force
  EXPECT_EQ(xclipPaste(), "über 100 €");
  EXPECT_EQ(xclipPaste("TEXT"), "über 100 €");
  EXPECT_EQ(xclipPaste("STRING"), "\xFC" "ber 100 ?");  // Latin-1, with what it lacks as "?"
  EXPECT_THAT(xclipPaste("TARGETS"), ::testing::AllOf(::testing::HasSubstr("UTF8_STRING"), ::testing::HasSubstr("STRING"),
                                                      ::testing::HasSubstr("TEXT"), ::testing::Not(::testing::HasSubstr("image/png"))));
  // Reading its own write needs nobody else.
  EXPECT_EQ(readClip().bytes, "über 100 €");
  EXPECT_EQ(vlm_clip_count(), n);

  // Text that is not UTF-8 is not put; the clipboard is only cleared.
  std::uint64_t cleared = setText("\xFF\xFE");
  EXPECT_GT(cleared, n);
  EXPECT_EQ(readClip().kind, VLM_CLIP_NONE);
}

TEST_F(X11Clip, PicturesArriveAsPngWithTheirPixelsAndAreServedAsPng) {
  const int w = 61, h = 37;
  auto px = gradient(w, h);
  auto png = x11::encodePng(px.data(), w, h);
  ASSERT_TRUE(png);
  std::string jpeg = jpegOf(px, w, h);
  struct Case {
    const char* target;
    std::string data;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {"image/png", *png, px},
      {"image/bmp", bmpOf(px, w, h), opaque(px)},
      {"image/jpeg", jpeg, jpegPixels(jpeg, w, h)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    xclipCopy copy(file("p", c.data), c.target);
    ASSERT_TRUE(copy.ok());
    clipRead r = readClip();
    ASSERT_EQ(r.kind, VLM_CLIP_PNG);
    if (std::string_view(c.target) == "image/png") {
      EXPECT_EQ(r.bytes, *png);  // as it came
    }
    int gotW = 0;
    EXPECT_EQ(pixelsOf(r.bytes, &gotW), c.want);
    EXPECT_EQ(gotW, w);
  }
  // A picture and a text offered together: the picture wins.
  {
    xOwner both({{"UTF8_STRING", "words"}, {"image/png", *png}});
    EXPECT_EQ(readClip().bytes, *png);
  }

  std::uint64_t n = setPicture(*png);
  ASSERT_NE(n, 0u) << lastError();
  EXPECT_EQ(xclipPaste("image/png"), *png);
  std::string targets = xclipPaste("TARGETS");
  EXPECT_THAT(targets, ::testing::HasSubstr("image/png"));
  EXPECT_THAT(targets, ::testing::Not(::testing::HasSubstr("UTF8_STRING")));
  // Bytes that are no picture at all are put as they are: the program that pastes them judges.
  ASSERT_NE(setPicture("not a picture"), 0u);
  EXPECT_EQ(xclipPaste("image/png"), "not a picture");
}

TEST_F(X11Clip, ThreeMebibytesGoByIncrBothWays) {
  std::string big(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i * 7 % 26);
  // From a program that sends it in pieces of 64 KiB, and from xclip.
  {
    xOwner owner({{"UTF8_STRING", big}});
    clipRead r = readClip();
    EXPECT_EQ(r.kind, VLM_CLIP_TEXT);
    EXPECT_TRUE(r.bytes == big) << r.bytes.size() << " bytes";
  }
  {
    xclipCopy copy(file("big", big));
    ASSERT_TRUE(copy.ok());
    EXPECT_TRUE(readClip().bytes == big);
  }
  ASSERT_NE(setText(big), 0u) << lastError();
  testing::fetched got = fetch("UTF8_STRING");
  EXPECT_TRUE(got.ok);
  EXPECT_TRUE(got.incr) << "3 MiB is larger than one request";
  EXPECT_EQ(got.type, "UTF8_STRING");
  EXPECT_TRUE(got.bytes == big) << got.bytes.size() << " bytes";
  EXPECT_TRUE(xclipPaste() == big);
  // Small answers come whole.
  ASSERT_NE(setText("small"), 0u);
  got = fetch("UTF8_STRING");
  EXPECT_FALSE(got.incr);
  EXPECT_EQ(got.bytes, "small");
}

TEST_F(X11Clip, FilesAndTheEmptyClipboardGiveNoBuffer) {
  {
    xOwner files({{"text/uri-list", "file:///tmp/a\r\nfile:///tmp/b\r\n"}, {"UTF8_STRING", "/tmp/a /tmp/b"}});
    clipRead r = readClip();
    EXPECT_EQ(r.kind, VLM_CLIP_FILES);
    EXPECT_TRUE(r.bytes.empty());
  }
  // 100,000 names cost nothing: they are never fetched.
  {
    std::string names;
    for (int i = 0; i < 100'000; i++) names += "file:///tmp/f" + std::to_string(i) + "\r\n";
    xOwner many({{"text/uri-list", names}});
    EXPECT_EQ(readClip().kind, VLM_CLIP_FILES);
    EXPECT_EQ(many.requests(), 1);  // TARGETS alone
  }
  vlm_clip_clear();
  EXPECT_EQ(readClip().kind, VLM_CLIP_NONE);
  EXPECT_EQ(lastError(), "");
}

TEST_F(X11Clip, OwnersThatNeverAnswerOrNeverStopCostABoundedReadAndTheNextSyncWorks) {
  {
    // The read gives up at the limit of one answer, which its error names.
    xOwner silent({{"UTF8_STRING", "never"}}, xOwner::mode::silent);
    EXPECT_EQ(readClip().kind, VLM_CLIP_NONE);
    EXPECT_EQ(lastError(), "the clipboard's owner did not answer the request for TARGETS within 2 s");
  }
  {
    // Pieces for ever: the read stops at its limit of bytes or of time, whichever comes first.
    xOwner endless({{"UTF8_STRING", "x"}}, xOwner::mode::endless, 256 * 1024);
    clipRead r = readClip();
    if (r.kind == VLM_CLIP_TEXT) EXPECT_EQ(r.bytes.size(), VLM_CLIP_READ_MAX);
    else EXPECT_THAT(lastError(), ::testing::HasSubstr("in time"));
  }
  {
    // Ten thousand targets, of which one is text.
    xOwner crowded({{"UTF8_STRING", "found it"}}, xOwner::mode::normal, 64 * 1024, 10'000);
    EXPECT_EQ(readClip().bytes, "found it");
  }
  xclipCopy copy(file("t", "after all that"));
  EXPECT_EQ(readClip().bytes, "after all that") << lastError();
  ASSERT_NE(setText("and back"), 0u);
  EXPECT_EQ(xclipPaste(), "and back");
}

TEST_F(X11Clip, AnOwnerKilledWhileItOwnsTheClipboardIsAChangeAndLaterSyncsWork) {
  auto copy = std::make_unique<xclipCopy>(file("t", "short-lived"));
  ASSERT_TRUE(copy->ok());
  EXPECT_EQ(readClip().bytes, "short-lived");
  std::uint64_t was = vlm_clip_count();
  copy->kill();
  EXPECT_TRUE(eventually([&] { return vlm_clip_count() > was; }));
  EXPECT_EQ(readClip().kind, VLM_CLIP_NONE);
  xclipCopy next(file("u", "next one"));
  EXPECT_EQ(readClip().bytes, "next one");
  ASSERT_NE(setText("mine"), 0u);
  EXPECT_EQ(xclipPaste(), "mine");
}

// An X server of this test's own, which it then ends.
struct privateServer {
  std::optional<Process> proc;
  std::string display;
  privateServer() {
    ProcessSpec spec;
    spec.program = "Xvfb";
    spec.args = {"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "320x200x24"};
    auto p = Process::start(spec);
    if (!p) return;
    proc.emplace(std::move(*p));
    std::string n;
    char c = 0;
    while (::read(proc->stdoutPipe().get(), &c, 1) == 1 && c != '\n') n += c;
    if (!n.empty()) display = ":" + n;
  }
};

TEST_F(X11Clip, TheXServerGoingAwayEndsOnlyTheConnectionAndANewServerIsFoundAgain) {
  privateServer server;
  ASSERT_FALSE(server.display.empty());
  ::setenv("DISPLAY", server.display.c_str(), 1);
  x11::clipReconnect();
  ASSERT_NE(setText("on the private server"), 0u) << lastError();
  EXPECT_EQ(readClip().bytes, "on the private server");

  ASSERT_FALSE(server.proc->kill(SIGKILL));
  (void)server.proc->wait();
  EXPECT_EQ(readClip().kind, VLM_CLIP_NONE);
  EXPECT_THAT(lastError(), ::testing::Not(::testing::IsEmpty()));
  EXPECT_EQ(setText("nowhere"), 0u);
  EXPECT_TRUE(eventually([] { return vlm_clip_count() == 0; }));

  // The process lives on, and a server that answers is taken up again.
  ::setenv("DISPLAY", testing::testDisplay().c_str(), 1);
  EXPECT_TRUE(eventually([] { return vlm_clip_count() > 0; }));
  xclipCopy copy(file("t", "back again"));
  EXPECT_EQ(readClip().bytes, "back again");
}

}  // namespace
}  // namespace vlm
