/*
 * Wraps the native encoder, packs its output into the binary video message and steers the bit
 * rate. A picture goes through `Encode`, and the bytes and key flag it returns are what
 * `videoFrameMsg` takes. The rate side stands apart: `acked` and `stuck` change only the numbers
 * in `videoRate`, so the caller has to carry `kbps` to `SetBitrate` itself. The encoder and the
 * rate controller take no lock.
 */
#include "agent/session/video.h"

#include <algorithm>
#include <mutex>

#include "agent/native/vlm.h"

namespace vlm {

namespace {

using std::chrono::milliseconds;

// The rate controller's tuning.
constexpr int minKbps = 150;          // the lowest rate a change leaves
constexpr int startKbpsMax = 1500;    // the first rate, at most
constexpr int growMinKbps = 50;       // a rise is a tenth, at least this much
constexpr auto downGap = milliseconds(500);  // between two decreases, at least
constexpr auto upGap = std::chrono::seconds(2);  // after any change before a rise
constexpr auto queueHigh = milliseconds(90);     // queueing delay that lowers the rate
constexpr auto queueLow = milliseconds(30);      // queueing delay under which it may rise
constexpr auto windowSlack = milliseconds(60);   // added to the round trip for the byte window
constexpr std::int64_t minWindowBytes = 16384;
constexpr int minFrames = 3, maxFrames = 16;

// The native encoder behind `videoEncoder`, the same on every platform.
class nativeVideo final : public videoEncoder, public codecEncoder, public engineEncoder {
 public:
  // Takes ownership of `e`, which must not be null because its engine name is read here. The clock
  // is held by reference and must outlive the encoder.
  nativeVideo(vlm_enc* e, int w, int h, int kbps, std::string codec, const Clock& clock)
      : e_(e), w_(w), h_(h), kbps_(kbps), codec_(std::move(codec)), engine_(e->engine),
        clock_(clock), started_(clock.now()) {}
  ~nativeVideo() override { Close(); }

  Result<encodedFrame> Encode(const rgbaPicture& pic, bool forceKey) override {
    if (pic.width < w_ || pic.height < h_) return fail("the picture is smaller than the encoder");
    auto ms = std::chrono::duration_cast<milliseconds>(clock_.now() - started_).count();
    // The buffer must hold every row of the whole picture, since rows are stepped by the picture's
    // width, not the encoder's: 1920 x 1080 needs 8,294,400 bytes. The cast comes first so that
    // the product is not computed in int.
    if (e_ == nullptr || pic.pix.size() < static_cast<std::size_t>(pic.width) * pic.height * 4 ||
        vlm_enc_frame(e_, pic.pix.data(), w_, h_, pic.width * 4, ms, forceKey ? 1 : 0) != 0) {
      return fail("VideoToolbox did not encode the frame");
    }
    encodedFrame out;
    if (e_->len == 0) return out;
    out.bytes.assign(e_->out, e_->out + e_->len);
    out.key = e_->key != 0;
    return out;
  }

  void SetBitrate(int kbps) override {
    if (kbps == kbps_) return;
    kbps_ = kbps;
    if (e_ != nullptr) vlm_enc_rate(e_, kbps);
  }

  std::pair<int, int> Size() const override { return {w_, h_}; }

  void Close() override {
    // The destructor comes here again after an explicit `Close`. The null left behind makes a
    // later `Encode` fail and a later `SetBitrate` only record its number.
    vlm_enc_free(e_);
    e_ = nullptr;
  }

  std::string Codec() const override { return codec_; }
  std::string Engine() const override { return engine_; }

 private:
  vlm_enc* e_;
  int w_, h_, kbps_;
  std::string codec_, engine_;
  const Clock& clock_;
  Clock::time_point started_;
};

}  // namespace

std::string videoCodecOf(const videoEncoder& e) {
  if (auto* c = dynamic_cast<const codecEncoder*>(&e)) return c->Codec();
  return "h264";
}

std::string videoEngineOf(const videoEncoder& e) {
  if (auto* c = dynamic_cast<const engineEncoder*>(&e)) return c->Engine();
  return "";
}

Error videoStartError(const std::string& codec) {
  return Error(codec == "h265" ? "VideoToolbox could not start an H.265 encoder"
                               : "VideoToolbox could not start an H.264 encoder");
}

Result<std::unique_ptr<videoEncoder>> newVideoEncoder(int width, int height, int kbps, int fps,
                                                      const std::string& codec, const Clock& clock) {
  std::string c = codec == "h265" ? "h265" : "h264";
  // Clearing the lowest bit rounds down: 1367 becomes 1366. `Encode` still accepts the 1367-wide
  // picture and leaves out its last column.
  int w = width & ~1, h = height & ~1;
  vlm_enc* e = vlm_enc_new(w, h, kbps, fps, c == "h265" ? 1 : 0);
  if (e == nullptr) return fail(videoStartError(c));
  return std::make_unique<nativeVideo>(e, w, h, kbps, std::move(c), clock);
}

bool hevcAvailable() {
  static std::once_flag once;
  static bool available = false;
  // The probe starts a small H.265 encoder and frees it at once. Concurrent first callers wait for
  // it, and a failure is remembered as well.
  std::call_once(once, [] {
    vlm_enc* e = vlm_enc_new(256, 144, 500, 30, 1);
    available = e != nullptr;
    vlm_enc_free(e);
  });
  return available;
}

namespace {

// Low byte first: 1920 goes out as 80 07. Bits above the sixteenth are dropped.
void put16(std::vector<std::uint8_t>& out, int v) {
  auto u = static_cast<std::uint16_t>(v);
  out.push_back(static_cast<std::uint8_t>(u));
  out.push_back(static_cast<std::uint8_t>(u >> 8));
}

}  // namespace

std::vector<std::uint8_t> videoFrameMsg(std::span<const std::uint8_t> bytes, bool key, int width,
                                        int height, std::uint32_t ms, std::optional<videoArea> area) {
  std::vector<std::uint8_t> out;
  // 18 is the longest header: 10 fixed bytes and 8 for the area.
  out.reserve(18 + bytes.size());
  out.push_back(8);
  out.push_back(static_cast<std::uint8_t>((key ? 1 : 0) | (area ? 2 : 0)));
  put16(out, width);
  put16(out, height);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(ms >> shift));
  if (area) {
    put16(out, area->x);
    put16(out, area->y);
    put16(out, area->w);
    put16(out, area->h);
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

int videoKbps(int quality) {
  if (quality >= 80) return 8000;
  if (quality >= 65) return 4000;
  if (quality >= 50) return 1800;
  if (quality >= 40) return 1000;
  return 500;
}

videoRate newVideoRate(int quality) {
  videoRate r;
  r.ceiling = videoKbps(quality);
  // A high quality starts below its ceiling and climbs through `acked`: 80 gives a ceiling of 8000
  // and a start of 1500.
  r.kbps = std::min(r.ceiling, startKbpsMax);
  return r;
}

void videoRate::setCeiling(int c) {
  ceiling = c;
  // A lower ceiling cuts the rate at once; a higher one only leaves room for later rises.
  kbps = std::min(kbps, c);
}

int videoRate::fps(int f) const {
  // Fewer frames leave more bits for each: at 300 kbit/s, 30 frames a second become 8.
  if (kbps < 250) return std::min(f, 5);
  if (kbps < 400) return std::min(f, 8);
  if (kbps < 800) return std::min(f, 15);
  return f;
}

int videoRate::inFlight(int f) const {
  if (base == duration::zero()) return minFrames;
  // The frames sent during one round trip, plus two: 100 ms at 30 a second gives 3 + 2 = 5.
  auto frames = base * std::max(f, 1) / std::chrono::seconds(1) + 2;
  return static_cast<int>(std::clamp<std::int64_t>(frames, minFrames, maxFrames));
}

std::int64_t videoRate::inFlightBytes() const {
  if (base == duration::zero()) return 0;
  auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(base + windowSlack);
  // At 4000 kbit/s and a 40 ms base the window is 100 ms, so 50,000 bytes.
  std::int64_t bytes = std::int64_t{kbps} * 1000 / 8 * window.count() / 1'000'000'000;
  return std::max(bytes, minWindowBytes);
}

void videoRate::stuck(time_point now) {
  kbps = std::max(kbps / 2, minKbps);
  // Setting both times also holds back the next rise in `acked` for two seconds.
  lastDown = lastUp = now;
}

void videoRate::acked(std::size_t bytes, duration roundTrip, time_point now) {
  if (base != duration::zero() && roundTrip >= base) {
    // A shorter round trip replaces the base at once, while longer ones lift it by 2% per
    // acknowledgement, so a lasting change of route stops counting as queueing.
    base += base / 50;
  } else {
    base = roundTrip;
  }
  // The frame's own sending time is taken off so that a big frame does not look like a queue:
  // 50,000 bytes at 4000 kbit/s take 100 ms.
  auto sending = std::chrono::nanoseconds(static_cast<std::int64_t>(bytes) * 8'000'000 / std::max(kbps, 1));
  auto delay = roundTrip - base - sending;
  if (delay > queueHigh && (!lastDown || now - *lastDown > downGap)) {
    // 4000 falls to 2800. A delay between the two thresholds leaves the rate alone.
    kbps = std::max(kbps * 7 / 10, minKbps);
    lastDown = lastUp = now;
  } else if (delay < queueLow && (!lastUp || now - *lastUp > upGap)) {
    // 1500 rises to 1650, but 300 to 350, because a tenth would be under the smallest step.
    kbps = std::min(kbps + std::max(kbps / 10, growMinKbps), ceiling);
    lastUp = now;
  }
}

}  // namespace vlm
