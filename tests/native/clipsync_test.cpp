// The clipboard session on this computer's pasteboard, against the Xvfb display that scripts/test
// starts, with xclip standing for the person's programs: what the viewer sees and what the person
// pastes. Without that display the tests skip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spng.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "agent/lib/crypto.h"
#include "agent/lib/json.h"
#include "agent/native/linux/clip_image.h"
#include "agent/services/channel_output.h"
#include "agent/services/clipsync.h"
#include "agent/session/mac_pasteboard.h"
#include "tests/native/x_selection.h"
#include "tests/support/temp_dir.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::xclipCopy;
using testing::xclipPaste;

struct imageMsg {
  std::string type, png;
  bool big = false;
};
constexpr auto jsonFields(const imageMsg*) {
  return std::tuple{json::field("type", &imageMsg::type), json::field("png", &imageMsg::png), json::field("big", &imageMsg::big)};
}
struct textMsg {
  std::string type, text;
};
constexpr auto jsonFields(const textMsg*) {
  return std::tuple{json::field("type", &textMsg::type), json::field("text", &textMsg::text)};
}

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

// A valid PNG of a small picture, grown to exactly `size` bytes by a private chunk that readers skip.
std::string pngOfSize(std::size_t size, const std::vector<std::uint8_t>& px, int w, int h) {
  std::string png = *x11::encodePng(px.data(), w, h);
  const std::size_t iend = png.size() - 12;
  std::size_t pad = size - png.size() - 12;
  std::string chunk;
  for (int i = 3; i >= 0; i--) chunk += static_cast<char>(pad >> (8 * i));
  std::string body = "vlMp" + std::string(pad, '\0');
  std::uint32_t crc = crc32(body);
  chunk += body;
  for (int i = 3; i >= 0; i--) chunk += static_cast<char>(crc >> (8 * i));
  png.insert(iend, chunk);
  return png;
}

std::vector<std::uint8_t> pixelsOf(std::string_view png) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  spng_set_png_buffer(ctx.get(), png.data(), png.size());
  std::size_t size = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)) return {};
  std::vector<std::uint8_t> out(size);
  if (spng_decode_image(ctx.get(), out.data(), size, SPNG_FMT_RGBA8, 0)) return {};
  return out;
}

class X11ClipSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::testDisplay().empty()) {
      GTEST_SKIP() << "VELLMOR_TEST_DISPLAY is not set: scripts/test starts Xvfb and names it there";
    }
    ::setenv("DISPLAY", testing::testDisplay().c_str(), 1);
    pair_ = makeChannelPair(64 << 20, 16 << 20);
    relay_ = std::shared_ptr<MessageChannel>(std::move(pair_.a));
    // The pasteboard's connection first, so that the watcher's first look at the count, which
    // decides what was there before the session, comes before anything a test copies.
    auto board = systemPasteboard();
    ASSERT_GT(board->count(), 0u);
    clip = std::make_shared<clipSession>(ctx_, board, std::make_shared<channelOutput>(relay_));
    clip->startWatching();
  }
  void TearDown() override {
    if (clip) clip->close();
  }

  std::string next() {
    auto [ctx, cancel] = withTimeout(Context::background(), 10s);
    auto m = pair_.b->read(ctx);
    return m ? m->data : "read failed: " + m.error().message();
  }
  std::string ask(const std::string& json) {
    inputEvent ev;
    EXPECT_FALSE(json::decode(json, ev));
    clip->receive(ev, json, msgFrom::relay);
    return next();
  }
  void config(std::int64_t v) {
    inputEvent ev;
    ev.t = "clipcfg";
    ev.v = v;
    clip->receive(ev, "", msgFrom::relay);
  }
  std::string file(const std::string& data) {
    std::string path = dir.file("f" + std::to_string(files_++));
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  Context ctx_ = Context::background();
  ChannelPair pair_;
  std::shared_ptr<MessageChannel> relay_;
  std::shared_ptr<clipSession> clip;
  testing::TempDir dir;
  int files_ = 0;
};

TEST_F(X11ClipSession, WhatIsCopiedOnTheDisplayReachesTheViewer) {
  auto t0 = std::chrono::steady_clock::now();
  xclipCopy copy(file("copied in a program"));
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(next(), R"({"type":"cliptext","text":"copied in a program"})");
  // How long it took, for the record (the poll's period is a unit test's, on a test clock).
  RecordProperty("copy_to_viewer_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - t0).count()));

  // 2 MiB of text: its first 1,048,576 bytes.
  std::string big(2 << 20, 'z');
  big[(1 << 20) - 1] = 'A';
  big[1 << 20] = 'B';
  xclipCopy bigCopy(file(big));
  textMsg t;
  ASSERT_FALSE(json::decode(next(), t));
  EXPECT_EQ(t.type, "cliptext");
  ASSERT_EQ(t.text.size(), 1'048'576u);
  EXPECT_EQ(t.text.back(), 'A');
}

TEST_F(X11ClipSession, PicturesArriveWithTheirPixelsUpToFourMebibytesAndAreAnnouncedAsTooBigAbove) {
  const int w = 40, h = 30;
  std::vector<std::uint8_t> px(w * h * 4);
  for (std::size_t i = 0; i < px.size(); i++) px[i] = static_cast<std::uint8_t>(i * 13 % 251);
  for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  struct Case {
    const char* name;
    std::size_t size;
    bool big;
  } cases[] = {{"a small picture", 0, false}, {"exactly 4,194,304 bytes", 4'194'304, false}, {"one byte more", 4'194'305, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string png = c.size ? pngOfSize(c.size, px, w, h) : *x11::encodePng(px.data(), w, h);
    if (c.size) {
      ASSERT_EQ(png.size(), c.size);
    }
    xclipCopy copy(file(png), "image/png");
    ASSERT_TRUE(copy.ok());
    imageMsg m;
    std::string got = next();
    ASSERT_FALSE(json::decode(got, m)) << got.substr(0, 100);
    EXPECT_EQ(m.type, "clipimage");
    EXPECT_EQ(m.big, c.big);
    if (!c.big) {
      auto bytes = base64Decode(m.png);
      ASSERT_TRUE(bytes);
      EXPECT_EQ(bytes->size(), png.size());
      EXPECT_EQ(pixelsOf(*bytes), px);
    } else {
      EXPECT_TRUE(m.png.empty());
    }
  }
}

TEST_F(X11ClipSession, TheViewersWriteIsPastedThereAndNotSentBack) {
  EXPECT_EQ(ask(R"({"t":"clip","s":"typed by the technician"})"), R"({"type":"clipset","ok":true})");
  EXPECT_EQ(xclipPaste(), "typed by the technician");
  // Text and a picture: only the picture goes on the clipboard.
  const std::vector<std::uint8_t> px(4 * 4 * 4, 200);
  std::string png = *x11::encodePng(px.data(), 4, 4);
  EXPECT_EQ(ask(R"({"t":"clip","s":"not this","img":")" + base64Encode(png) + "\"}"), R"({"type":"clipset","ok":true})");
  EXPECT_EQ(xclipPaste("image/png"), png);
  EXPECT_THAT(xclipPaste("TARGETS"), ::testing::Not(::testing::HasSubstr("UTF8_STRING")));
  // What is copied afterwards is the next message: the writes did not come back before it.
  xclipCopy copy(file("copied afterwards"));
  EXPECT_EQ(next(), R"({"type":"cliptext","text":"copied afterwards"})");
}

TEST_F(X11ClipSession, WithSyncingOffNothingCrosses) {
  config(2);
  EXPECT_EQ(ask(R"({"t":"clip","s":"x"})"), R"({"type":"clipset","ok":false,"err":"Keep clipboard in step is off."})");
  {
    // The watcher reads it (the owner is asked for it) and sends nothing.
    testing::xOwner notSent({{"UTF8_STRING", std::string("not sent")}});
    ASSERT_TRUE(eventually([&] { return notSent.requests() >= 2; }));
  }
  config(3);
  xclipCopy sent(file("sent"));
  EXPECT_EQ(next(), R"({"type":"cliptext","text":"sent"})");
}

TEST_F(X11ClipSession, ClearingAtTheEndTakesOnlyWhatStillHoldsTheLastCrossing) {
  config(3);
  EXPECT_EQ(ask(R"({"t":"clip","s":"to be cleared"})"), R"({"type":"clipset","ok":true})");
  clip->close();
  EXPECT_EQ(xclipPaste(), "");  // nobody owns it

  // A second session: the person copies something of their own after the last crossing (with
  // syncing off, so that it does not cross itself).
  clip = std::make_shared<clipSession>(ctx_, systemPasteboard(), std::make_shared<channelOutput>(relay_));
  config(3);
  EXPECT_EQ(ask(R"({"t":"clip","s":"crossed"})"), R"({"type":"clipset","ok":true})");
  config(2);
  xclipCopy later(file("the person's own"));
  clip->close();
  EXPECT_EQ(xclipPaste(), "the person's own");
}

}  // namespace
}  // namespace vlm
