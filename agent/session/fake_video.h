// A video encoder for tests of the screen loop: no codec runs, yet the frames have the shape of
// the real ones (start codes, parameter sets before key frames), and every call is recorded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/session/video.h"

namespace vlm {

// What a fake encoder was asked to do; shared with the test, so it outlives the encoder.
struct fakeVideoLog {
  int frames = 0;     // Encode calls that gave a frame
  int forced = 0;     // of them, asked for a key frame
  std::vector<int> rates;  // SetBitrate values, in order
  bool closed = false;
};

class fakeVideo final : public videoEncoder, public codecEncoder, public engineEncoder {
 public:
  fakeVideo(int w, int h, std::string codec, std::shared_ptr<fakeVideoLog> log, bool failEncode = false)
      : w_(w), h_(h), codec_(std::move(codec)), log_(std::move(log)), failEncode_(failEncode) {}

  Result<encodedFrame> Encode(const rgbaPicture& pic, bool forceKey) override {
    if (pic.width < w_ || pic.height < h_) return fail("the picture is smaller than the encoder");
    if (failEncode_ || log_->closed) return fail("VideoToolbox did not encode the frame");
    bool key = forceKey || log_->frames == 0;
    encodedFrame out{{}, key};
    auto unit = [&](std::vector<std::uint8_t> u) {
      out.bytes.insert(out.bytes.end(), {0, 0, 0, 1});
      out.bytes.insert(out.bytes.end(), u.begin(), u.end());
    };
    bool hevc = codec_ == "h265";
    if (key && hevc) unit({0x40, 0x01}), unit({0x42, 0x01}), unit({0x44, 0x01});
    if (key && !hevc) unit({0x67}), unit({0x68});
    // The slice carries the picture's first pixel, so a test can tell frames apart.
    std::uint8_t first = pic.pix.empty() ? 0 : pic.pix[0];
    if (hevc) unit({static_cast<std::uint8_t>(key ? 0x26 : 0x02), 0x01, first});
    else unit({static_cast<std::uint8_t>(key ? 0x65 : 0x41), first});
    ++log_->frames;
    if (forceKey) ++log_->forced;
    return out;
  }
  void SetBitrate(int kbps) override { log_->rates.push_back(kbps); }
  std::pair<int, int> Size() const override { return {w_, h_}; }
  void Close() override { log_->closed = true; }
  std::string Codec() const override { return codec_; }
  std::string Engine() const override { return "fake"; }

 private:
  int w_, h_;
  std::string codec_;
  std::shared_ptr<fakeVideoLog> log_;
  bool failEncode_;
};

// Makes fake encoders with the signature of newVideoEncoder, and can be told which fail.
struct fakeVideoMaker {
  bool h265Fails = false;    // H.265 encoders do not start
  bool allFail = false;      // no encoder starts
  bool encodeFails = false;  // encoders start, but every frame fails
  std::vector<std::shared_ptr<fakeVideoLog>> made;  // one per encoder made, in order

  Result<std::unique_ptr<videoEncoder>> operator()(int width, int height, int /*kbps*/, int /*fps*/,
                                                   const std::string& codec) {
    std::string c = codec == "h265" ? "h265" : "h264";
    if (allFail || (h265Fails && c == "h265")) return fail(videoStartError(c));
    made.push_back(std::make_shared<fakeVideoLog>());
    return std::make_unique<fakeVideo>(width & ~1, height & ~1, c, made.back(), encodeFails);
  }
};

}  // namespace vlm
