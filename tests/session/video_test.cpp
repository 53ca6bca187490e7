#include "agent/session/video.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "agent/native/vlm.h"
#include "agent/session/fake_video.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vlm {
namespace {

using namespace std::chrono_literals;
using time_point = videoRate::time_point;

// Points in time for the rate controller, far from the clock's origin.
const time_point t0 = time_point{} + 1h;

// A controller at 1,000 kbit/s with a known base round trip of 40 ms.
videoRate rateAt1000() {
  videoRate r = newVideoRate(45);
  EXPECT_EQ(r.kbps, 1000);
  EXPECT_EQ(r.ceiling, 1000);
  r.base = 40ms;
  // Growth is not due until two seconds after lastUp, so a test that acts one second after t0 sees
  // drops alone.
  r.lastUp = t0;
  return r;
}

TEST(VideoRate, StartsFromTheQualitysRate) {
  // The start is 1500 kbit/s or the ceiling, whichever is lower: quality 90 starts at 1500 below a
  // ceiling of 8000, quality 45 at its ceiling of 1000.
  struct Case {
    int quality, kbps, ceiling;
  } cases[] = {{90, 1500, 8000}, {70, 1500, 4000}, {55, 1500, 1800}, {45, 1000, 1000}, {20, 500, 500}};
  for (const Case& c : cases) {
    videoRate r = newVideoRate(c.quality);
    EXPECT_EQ(r.kbps, c.kbps) << c.quality;
    EXPECT_EQ(r.ceiling, c.ceiling) << c.quality;
  }
}

TEST(VideoRate, QueueingDelayAboveNinetyMillisecondsLowersTheRate) {
  struct Case {
    const char* what;
    std::chrono::milliseconds roundTrip;
    std::optional<std::chrono::milliseconds> droppedBefore;
    // The delay is the round trip less the base and the sending time. 20,000 bytes at 1000 kbit/s
    // take 160 ms, so 250 - 40 - 160 = 50 ms leaves the rate alone and 300 - 40 - 160 = 100 ms
    // cuts it to 70 percent. A cut 400 ms earlier blocks a new one, a cut 600 ms earlier does not.
    int want;
  } cases[] = {
      {"delay 50 ms", 250ms, std::nullopt, 1000},
      {"delay 100 ms", 300ms, std::nullopt, 700},
      {"delay 100 ms, dropped 400 ms ago", 300ms, 400ms, 1000},
      {"delay 100 ms, dropped 600 ms ago", 300ms, 600ms, 700},
  };
  for (const Case& c : cases) {
    videoRate r = rateAt1000();
    time_point now = t0 + 1s;
    if (c.droppedBefore) r.lastDown = now - *c.droppedBefore;
    r.acked(20000, c.roundTrip, now);
    EXPECT_EQ(r.kbps, c.want) << c.what;
    if (c.want != 1000) {
      EXPECT_EQ(r.lastDown, now) << c.what;
    }
  }
}

TEST(VideoRate, GrowsByFiftyThenByATenthEveryTwoSeconds) {
  videoRate r = newVideoRate(20);
  r.stuck(t0);
  EXPECT_EQ(r.kbps, 250);
  r.stuck(t0);
  EXPECT_EQ(r.kbps, 150);  // half of 250 is below the floor
  r.setCeiling(8000);
  time_point now = t0;
  // Too soon after the last change: nothing.
  r.acked(100, 40ms, now + 1s);
  EXPECT_EQ(r.kbps, 150);
  std::vector<int> seen;
  for (int i = 0; i < 10; ++i) {
    now += 2001ms;
    r.acked(100, 40ms, now);
    seen.push_back(r.kbps);
  }
  // The step is 50 or a tenth of the rate, whichever is more: 550 + 55 = 605, then 605 + 60.5 is
  // cut to 665.
  EXPECT_EQ(seen, (std::vector<int>{200, 250, 300, 350, 400, 450, 500, 550, 605, 665}));
  r.setCeiling(600);
  EXPECT_EQ(r.kbps, 600);
  now += 2001ms;
  r.acked(100, 40ms, now);
  EXPECT_EQ(r.kbps, 600);  // capped
}

TEST(VideoRate, FramesInFlightFollowTheRoundTrip) {
  struct Case {
    std::chrono::milliseconds base;
    // The result stays between 3 and 16: 1000 ms at 30 frames per second would be 30 frames but is
    // held at 16, while 10 ms, or a frame rate of zero, gives 3.
    int fps, want;
  } cases[] = {{0ms, 30, 3}, {120ms, 30, 5}, {1000ms, 30, 16}, {10ms, 30, 3}, {1000ms, 0, 3}, {1500ms, 0, 3}};
  for (const Case& c : cases) {
    videoRate r = newVideoRate(80);
    r.base = c.base;
    EXPECT_EQ(r.inFlight(c.fps), c.want) << c.base.count() << " ms at " << c.fps;
  }
}

TEST(VideoRate, BytesInFlightFollowTheRateAndRoundTrip) {
  struct Case {
    int kbps;
    std::chrono::milliseconds base;
    // The numbers follow rate times (base + 60 ms), with a minimum of 16,384 bytes: 8000 kbit/s
    // for 100 ms is 100,000 bytes, while 1000 kbit/s gives 12,500 and is raised. A base of 0 gives
    // 0 and not the minimum.
    std::int64_t want;
  } cases[] = {{1000, 0ms, 0}, {1000, 40ms, 16384}, {8000, 40ms, 100000}, {4000, 140ms, 100000}};
  for (const Case& c : cases) {
    videoRate r;
    r.kbps = c.kbps;
    r.base = c.base;
    EXPECT_EQ(r.inFlightBytes(), c.want) << c.kbps << " kbit/s, " << c.base.count() << " ms";
  }
}

TEST(VideoRate, LowRatesLowerTheFrameRate) {
  struct Case {
    // The frame rate falls in steps with the bit rate and does not exceed what was asked for: 200
    // kbit/s turns 30 into 5 but leaves 3 at 3.
    int kbps, fps, want;
  } cases[] = {{200, 30, 5}, {300, 30, 8}, {700, 30, 15}, {800, 30, 30}, {200, 3, 3}};
  for (const Case& c : cases) {
    videoRate r;
    r.kbps = c.kbps;
    EXPECT_EQ(r.fps(c.fps), c.want) << c.kbps;
  }
}

TEST(VideoFrameMsg, LaysOutTheHeaderAndTheFrame) {
  std::vector<std::uint8_t> frame{0, 0, 0, 1, 0x65};
  EXPECT_EQ(videoFrameMsg(frame, true, 1366, 768, 0x01020304, std::nullopt),
            (std::vector<std::uint8_t>{8, 1, 0x56, 0x05, 0x00, 0x03, 4, 3, 2, 1, 0, 0, 0, 1, 0x65}));
  // With an area, its four numbers stand between the header and the frame, two bytes each with the
  // low byte first: 258 is 2, 1. Without one nothing takes their place.
  EXPECT_EQ(videoFrameMsg(frame, false, 640, 480, 7, videoArea{1, 258, 16, 32}),
            (std::vector<std::uint8_t>{8, 2, 0x80, 0x02, 0xe0, 0x01, 7, 0, 0, 0, 1, 0, 2, 1, 16, 0, 32,
                                       0, 0, 0, 0, 1, 0x65}));
}

// --- encoders ---

// The units of an Annex B stream with four-byte start codes; empty when a unit starts with a
// shorter code or the stream does not begin with one.
std::vector<std::vector<std::uint8_t>> units(const std::vector<std::uint8_t>& s) {
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
    // A start code is found as 00 00 01, so a zero must come before it to make four bytes.
    if (i == 0 || s[i - 1] != 0) return {};
    starts.push_back(i + 3);
  }
  if (starts.empty() || starts[0] != 4) return {};
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // For 00 00 00 01 65 AA 00 00 00 01 41 the units start at 4 and 10; the first ends at 10 - 4 =
    // 6, before the next start code.
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 4 : s.size();
    out.emplace_back(s.begin() + static_cast<long>(starts[k]), s.begin() + static_cast<long>(end));
  }
  return out;
}

int unitType(const std::vector<std::uint8_t>& u, bool hevc) {
  if (u.empty()) return -1;
  // The type sits in the first byte: the low five bits in H.264 (0x65 is 5), the six bits after
  // the top one in H.265 (0x40 is 32).
  return hevc ? (u[0] >> 1) & 0x3f : u[0] & 0x1f;
}

bool isParamSet(int type, bool hevc) { return hevc ? type >= 32 && type <= 34 : type == 7 || type == 8; }

// A picture with smooth colour areas and a bar that moves with `step`.
rgbaPicture testPicture(int w, int h, int step) {
  rgbaPicture p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* px = &p.pix[(static_cast<std::size_t>(y) * w + x) * 4];
      // The bar is an eighth of the width and moves four pixels to the left per step, wrapping
      // round at the edge, so successive frames differ a little.
      bool bar = (x + 4 * step) % w < w / 8;
      px[0] = bar ? 250 : static_cast<std::uint8_t>(x * 255 / w);
      px[1] = bar ? 250 : static_cast<std::uint8_t>(y * 255 / h);
      px[2] = bar ? 30 : static_cast<std::uint8_t>(200 - (x + y) * 100 / (w + h));
      px[3] = 255;
    }
  }
  return p;
}

using maker = std::function<Result<std::unique_ptr<videoEncoder>>(int, int, int, int, const std::string&)>;

struct encoderCase {
  const char* name;
  maker make;
  std::string codec;
};

class EncoderContract : public testing::TestWithParam<encoderCase> {};

// What every encoder promises: even sizes, Annex B with four-byte start codes, parameter sets in
// order at the start of key frames and nowhere else, a key frame first and when asked.
TEST_P(EncoderContract, KeyFramesStartWithTheParameterSets) {
  const encoderCase& c = GetParam();
  bool hevc = c.codec == "h265";
  auto made = c.make(1367, 769, 2000, 30, c.codec);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  std::unique_ptr<videoEncoder> enc = std::move(*made);
  EXPECT_EQ(enc->Size(), (std::pair<int, int>{1366, 768}));
  EXPECT_EQ(videoCodecOf(*enc), c.codec);
  EXPECT_FALSE(videoEngineOf(*enc).empty());

  std::vector<int> wantParams = hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
  for (int i = 0; i < 6; ++i) {
    bool force = i == 4;
    auto f = enc->Encode(testPicture(1367, 769, i), force);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    ASSERT_FALSE(f->bytes.empty()) << "frame " << i;
    bool wantKey = i == 0 || force;
    EXPECT_EQ(f->key, wantKey) << "frame " << i;
    auto us = units(f->bytes);
    ASSERT_FALSE(us.empty()) << "frame " << i << " is not Annex B with 00 00 00 01 start codes";
    std::vector<int> params;
    // Collects the parameter sets up to the first other unit; the loop further down checks that
    // none follow, so their order, completeness and place are tested together.
    for (std::size_t k = 0; k < us.size() && isParamSet(unitType(us[k], hevc), hevc); ++k) {
      params.push_back(unitType(us[k], hevc));
    }
    EXPECT_EQ(params, wantKey ? wantParams : std::vector<int>{}) << "frame " << i;
    for (std::size_t k = params.size(); k < us.size(); ++k) {
      EXPECT_FALSE(isParamSet(unitType(us[k], hevc), hevc)) << "frame " << i << " unit " << k;
    }
  }

  // Two rows too few must give an error rather than a read past the end of the picture.
  auto small = enc->Encode(testPicture(1366, 766, 0), false);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().message(), "the picture is smaller than the encoder");
  enc->Close();
  enc->Close();
  auto after = enc->Encode(testPicture(1366, 768, 0), false);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "VideoToolbox did not encode the frame");
}

maker realMaker() {
  return [](int w, int h, int kbps, int fps, const std::string& codec) {
    return newVideoEncoder(w, h, kbps, fps, codec);
  };
}

maker fakeMaker() {
  auto m = std::make_shared<fakeVideoMaker>();
  return [m](int w, int h, int kbps, int fps, const std::string& codec) { return (*m)(w, h, kbps, fps, codec); };
}

INSTANTIATE_TEST_SUITE_P(Encoders, EncoderContract,
                         testing::Values(encoderCase{"native_h264", realMaker(), "h264"},
                                         encoderCase{"native_h265", realMaker(), "h265"},
                                         encoderCase{"fake_h264", fakeMaker(), "h264"},
                                         encoderCase{"fake_h265", fakeMaker(), "h265"}),
                         [](const testing::TestParamInfo<encoderCase>& i) { return std::string(i.param.name); });

TEST(VideoEncoder, AnEncoderThatCannotStartSaysWhich) {
  struct Case {
    const char* codec;
    const char* want;
  } cases[] = {{"h264", "VideoToolbox could not start an H.264 encoder"},
               {"", "VideoToolbox could not start an H.264 encoder"},
               {"h265", "VideoToolbox could not start an H.265 encoder"}};
  for (const Case& c : cases) {
    auto e = newVideoEncoder(1, 1, 1000, 30, c.codec);  // rounds to 0 x 0
    ASSERT_FALSE(e.has_value()) << c.codec;
    EXPECT_EQ(e.error().message(), c.want);
  }
}

TEST(VideoEncoder, HevcAvailableAgreesWithAnH265Encoder) {
  // Compared with a real attempt, so the check holds on a machine with an H.265 encoder and on one
  // without.
  EXPECT_EQ(hevcAvailable(), newVideoEncoder(256, 144, 500, 30, "h265").has_value());
}

TEST(VideoEncoder, H265ComesFromSoftwareOnlyWhenTheSettingAllowsIt) {
  // The test program allows it (see softwareHevc below); without the setting, what opens (if
  // anything, on a machine with a hardware encoder) is never the software one.
  unsetenv("VELLMOR_SOFTWARE_HEVC");
  vlm_enc* e = vlm_enc_new(256, 144, 500, 30, 1);
  if (e) {
    EXPECT_STRNE(e->engine, "libx265");
  }
  vlm_enc_free(e);
  setenv("VELLMOR_SOFTWARE_HEVC", "1", 1);
  e = vlm_enc_new(256, 144, 500, 30, 1);
  ASSERT_NE(e, nullptr);
  vlm_enc_free(e);
  // H.264 needs no setting.
  unsetenv("VELLMOR_SOFTWARE_HEVC");
  e = vlm_enc_new(256, 144, 500, 30, 0);
  EXPECT_NE(e, nullptr);
  vlm_enc_free(e);
  setenv("VELLMOR_SOFTWARE_HEVC", "1", 1);
}

// These tests run H.265 in software, where this machine has no hardware encoder.
const bool softwareHevc = [] { return setenv("VELLMOR_SOFTWARE_HEVC", "1", 1) == 0; }();

// Decodes a stream of frames with libavcodec and returns the pictures as RGBA (BT.709, limited
// range, as the encoder converts them).
struct decoder {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();

  explicit decoder(bool hevc) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    ctx = avcodec_alloc_context3(codec);
    // With frame threads libavcodec returns pictures late; one thread lets decode hand back the
    // picture of the packet just sent.
    ctx->thread_count = 1;
    if (avcodec_open2(ctx, codec, nullptr) < 0) avcodec_free_context(&ctx);
  }
  ~decoder() {
    avcodec_free_context(&ctx);
    av_packet_free(&pkt);
    av_frame_free(&frame);
  }

  static std::uint8_t clamp(double v) { return static_cast<std::uint8_t>(std::lround(std::fmin(255, std::fmax(0, v)))); }

  // The picture of one frame; none when the decoder gave nothing.
  std::optional<rgbaPicture> decode(std::vector<std::uint8_t> bytes) {
    // The packet borrows the vector's memory; libavcodec copies data that is not
    // reference-counted, so the vector may go at the end of the call.
    pkt->data = bytes.data();
    pkt->size = static_cast<int>(bytes.size());
    if (avcodec_send_packet(ctx, pkt) < 0 || avcodec_receive_frame(ctx, frame) < 0) return std::nullopt;
    rgbaPicture p{frame->width, frame->height, std::vector<std::uint8_t>(static_cast<std::size_t>(frame->width) * frame->height * 4)};
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < p.width; ++x) {
        // Luma 16 to 235 becomes 0 to 255, and chroma is centred on 128. One chroma sample serves
        // 2 x 2 pixels, hence y / 2 and x / 2. Rows are linesize bytes apart, which can be more
        // than the width.
        double Y = (frame->data[0][y * frame->linesize[0] + x] - 16) * 255.0 / 219;
        double U = (frame->data[1][y / 2 * frame->linesize[1] + x / 2] - 128) * 255.0 / 224;
        double V = (frame->data[2][y / 2 * frame->linesize[2] + x / 2] - 128) * 255.0 / 224;
        std::uint8_t* px = &p.pix[(static_cast<std::size_t>(y) * p.width + x) * 4];
        px[0] = clamp(Y + 1.5748 * V);
        px[1] = clamp(Y - 0.1873 * U - 0.4681 * V);
        px[2] = clamp(Y + 1.8556 * U);
        px[3] = 255;
      }
    }
    av_frame_unref(frame);
    return p;
  }
};

// Mean absolute difference per colour sample over the top-left w x h pixels.
double difference(const rgbaPicture& a, const rgbaPicture& b, int w, int h) {
  double sum = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int k = 0; k < 3; ++k) {
        // Each picture is indexed by its own width, because the source is 321 pixels wide and the
        // decoded one 320; one shared width would shift the rows.
        sum += std::abs(a.pix[(static_cast<std::size_t>(y) * a.width + x) * 4 + k] -
                        b.pix[(static_cast<std::size_t>(y) * b.width + x) * 4 + k]);
      }
    }
  }
  return sum / (3.0 * w * h);
}

class EncoderRoundTrip : public testing::TestWithParam<std::string> {};

TEST_P(EncoderRoundTrip, DecodedFramesLookLikeThePictures) {
  bool hevc = GetParam() == "h265";
  auto enc = newVideoEncoder(321, 241, 3000, 30, GetParam());
  ASSERT_TRUE(enc.has_value()) << enc.error().message();
  // One decoder serves the whole run, since frames after the key frame build on earlier ones.
  decoder dec(hevc);
  ASSERT_NE(dec.ctx, nullptr);
  for (int i = 0; i < 5; ++i) {
    rgbaPicture pic = testPicture(321, 241, i);
    auto f = (*enc)->Encode(pic, false);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    auto back = dec.decode(f->bytes);
    ASSERT_TRUE(back.has_value()) << "frame " << i << " did not decode";
    EXPECT_EQ(back->width, 320);
    EXPECT_EQ(back->height, 240);
    EXPECT_LT(difference(pic, *back, 320, 240), 3.0) << "frame " << i;
  }
}

// A lower rate gives smaller frames within a few frames.
TEST_P(EncoderRoundTrip, SetBitrateChangesTheFrameSizes) {
  auto enc = newVideoEncoder(320, 240, 4000, 30, GetParam());
  ASSERT_TRUE(enc.has_value()) << enc.error().message();
  std::mt19937 noise(7);
  rgbaPicture pic{320, 240, std::vector<std::uint8_t>(320 * 240 * 4)};
  auto average = [&](int frames) {
    std::size_t total = 0;
    for (int i = 0; i < frames; ++i) {
      // Noise cannot be predicted from the last frame, so the frame size follows the bit rate and
      // not the content.
      for (auto& b : pic.pix) b = static_cast<std::uint8_t>(noise());
      auto f = (*enc)->Encode(pic, false);
      EXPECT_TRUE(f.has_value());
      if (f) total += f->bytes.size();
    }
    return total / frames;
  };
  // The first key frame is left out, as it would raise the average.
  average(1);  // the first key frame
  std::size_t high = average(20);
  (*enc)->SetBitrate(300);
  std::size_t low = average(20);
  // The rate falls to about a thirteenth, but a third is enough, which leaves the encoder some
  // frames to adapt.
  EXPECT_LT(low * 3, high) << "at 4000 kbit/s " << high << " bytes a frame, at 300 " << low;
}

// At 1 frame per second a key frame comes every 10 frames without being asked for.
TEST_P(EncoderRoundTrip, KeyFramesComeAtLeastEveryTenSeconds) {
  auto enc = newVideoEncoder(128, 96, 500, 1, GetParam());
  ASSERT_TRUE(enc.has_value()) << enc.error().message();
  std::vector<int> keys;
  for (int i = 0; i < 22; ++i) {
    auto f = (*enc)->Encode(testPicture(128, 96, i % 3), false);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    if (f->key) keys.push_back(i);
  }
  EXPECT_EQ(keys, (std::vector<int>{0, 10, 20}));
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncoderRoundTrip, testing::Values("h264", "h265"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

TEST(FakeVideoMaker, FailsAsToldWithTheEncodersTexts) {
  fakeVideoMaker m;
  m.h265Fails = true;
  auto h265 = m(640, 480, 1000, 30, "h265");
  ASSERT_FALSE(h265.has_value());
  EXPECT_EQ(h265.error().message(), "VideoToolbox could not start an H.265 encoder");
  ASSERT_TRUE(m(640, 480, 1000, 30, "h264").has_value());
  m.allFail = true;
  EXPECT_FALSE(m(640, 480, 1000, 30, "h264").has_value());
  // Failed calls are not listed: of the three, the H.264 one before allFail is counted.
  EXPECT_EQ(m.made.size(), 1u);
}

}  // namespace
}  // namespace vlm

// libx265 keeps some memory of every encoder it opened after the encoder is closed; that is the
// library's own, so LeakSanitizer is told to pass over allocations made inside it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
