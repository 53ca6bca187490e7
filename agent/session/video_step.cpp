#include "agent/session/video_step.h"

#include <algorithm>
#include <vector>

#include "agent/base/log.h"
#include "agent/lib/json.h"

namespace vlm {

namespace {

constexpr int sharpQualityMin = 75;  // JPEG quality of the tiles that sharpen a video picture

// Options of a sharpening pass: text-safe JPEG off, quality at least 75.
pictureOpts sharpPicture(pictureOpts o) {
  o.TextJPEG = false;
  o.Quality = std::max(o.Quality, sharpQualityMin);
  return o;
}

pixelRect wholeOf(const rgbaPicture& p) { return {0, 0, p.width, p.height}; }

videoArea areaOf(pixelRect r) { return {r.left, r.top, r.width(), r.height()}; }

// Announces a frame that goes over the video track: its RTP time, size, whether it is a key frame,
// and with sharpening the area it changed.
struct vrMsg {
  std::string type = "vr";
  std::uint32_t ts = 0;
  int w = 0, h = 0;
  int key = 0;
  std::optional<int> x, y, rw, rh;
};
constexpr auto jsonFields(const vrMsg*) {
  using json::field;
  return std::tuple{field("type", &vrMsg::type), field("ts", &vrMsg::ts),
                    field("w", &vrMsg::w),       field("h", &vrMsg::h),
                    field("key", &vrMsg::key),   field("x", &vrMsg::x, json::omitEmpty),
                    field("y", &vrMsg::y, json::omitEmpty), field("rw", &vrMsg::rw, json::omitEmpty),
                    field("rh", &vrMsg::rh, json::omitEmpty)};
}

// The track's time: the loop's milliseconds on the 90 kHz clock.
std::uint32_t trackTime(std::uint32_t ms) { return static_cast<std::uint32_t>(std::uint64_t(ms) * 90); }

}  // namespace

int videoFPS(int maxFPS) { return maxFPS >= 1 && maxFPS <= 11 ? maxFPS * 2 : 30; }

videoStep::videoStep(remoteSession& s, videoMaker make, Clock& clock, Clock::time_point start)
    : s_(s), make_(std::move(make)), clock_(clock), start_(start) {}

void videoStep::useTrack(std::shared_ptr<videoTrack> track) {
  if ((track != nullptr) != (track_ != nullptr)) needKey_ = true;
  track_ = std::move(track);
}

void videoStep::close() {
  if (encoder_) encoder_->Close();
  encoder_.reset();
}

void videoStep::choose(int w, int h, const pictureOpts& opts) {
  bool recorded = s_.recording.load() == 1;
  std::string codec = s_.h265Wanted.load() && !h265Failed_ && !recorded && !track_ ? "h265" : "h264";
  if (encoder_) {
    auto [ew, eh] = encoder_->Size();
    if (ew != (w & ~1) || eh != (h & ~1) || videoCodecOf(*encoder_) != codec) close();
  }
  if (encoder_ || noVideo_) return;
  if (!rate_) rate_ = newVideoRate(opts.Quality);
  auto made = make_(w, h, rate_->kbps, videoFPS(opts.MaxFPS), codec);
  if (!made && codec == "h265") {
    logf("remote: no H.265 here ({}): H.264 instead", made.error());
    h265Failed_ = true;
    codec = "h264";
    made = make_(w, h, rate_->kbps, videoFPS(opts.MaxFPS), codec);
  }
  if (!made) {
    logf("remote: no video: {}", made.error());
    noVideo_ = true;
    return;
  }
  encoder_ = std::move(*made);
  codec_ = videoCodecOf(*encoder_);
  needKey_ = true;
  if (!engineLogged_) {
    engineLogged_ = true;
    std::string engine = videoEngineOf(*encoder_);
    logf("remote: video {} through {}", codec_, engine.empty() ? "the system's encoder" : engine);
  }
}

Result<videoStep::sent> videoStep::sharpening(const rgbaPicture& pic, const pictureOpts& opts, const framer& main,
                                              speedStats& stats) {
  sharp_.tiles.setBudget(std::max<std::int64_t>(main.budget() / 3, framing::budgetMin));
  Clock::time_point t = now();
  framer::result r = sharp_.tiles.frame(pic, sharpPicture(opts), [this](std::span<const std::uint8_t> m) {
    return s_.sendFrame(2, std::string(reinterpret_cast<const char*>(m.data()), m.size()));
  });
  stats.encoding += now() - t;
  if (r.err) return fail(r.err);
  return sent{r.tiles, r.bytes, false};
}

Result<videoStep::sent> videoStep::step(const rgbaPicture& pic, const pictureOpts& opts, framer& main, speedStats& stats) {
  rate_->setCeiling(videoKbps(opts.Quality));
  if (track_) {
    // Over the track the estimator sets the rate, within the viewer's ceiling.
    if (int target = track_->targetKbps(); target >= 1)
      rate_->kbps = std::min(std::max(target, directLimits::minBps / 1000), rate_->ceiling);
    if (track_->takeKeyRequest()) needKey_ = true;
  }
  if (directLink* d = s_.direct()) d->startKbps = rate_->kbps;
  encoder_->SetBitrate(rate_->kbps);
  if (main.wantsAll()) {
    main.sentAsVideo(pic);
    needKey_ = true;
  }

  const bool sharpen = s_.sharpen.load() == 1 && s_.recording.load() == 0;
  const pixelRect whole = wholeOf(pic);
  if (sharpen) {
    pixelRect area = needKey_ ? whole : sharp_.changed(pic);
    if (!needKey_ && area.empty()) {
      if (!sharp_.due(now())) return sent{};
      auto r = sharpening(pic, opts, main, stats);
      if (r) sharp_.sent(sharp_.tiles.cut());
      return r;
    }
    if (!needKey_ && sharpener::small(area, whole)) {
      auto r = sharpening(pic, opts, main, stats);
      if (r) sharp_.moved(pic, now());
      return r;
    }
    trail_.add(area);
  }

  Clock::time_point t = now();
  auto frame = encoder_->Encode(pic, needKey_);
  stats.encoding += now() - t;
  if (!frame) {
    if (codec_ == "h265") {
      logf("remote: H.265 stopped ({}): H.264 instead", frame.error());
      h265Failed_ = true;
    } else {
      logf("remote: video stopped: {}", frame.error());
      noVideo_ = true;
    }
    close();
    main.forget();
    return sent{0, 0, true};
  }
  if (frame->key) needKey_ = false;

  sent out;
  if (!frame->bytes.empty()) {
    auto [w, h] = encoder_->Size();
    std::optional<videoArea> area;
    if (sharpen) {
      // The trail is trimmed on every frame, key frames too; a key frame then covers everything.
      pixelRect changed = trail_.sent(whole);
      if (frame->key) changed = whole;
      sharp_.tiles.blur(changed);
      area = areaOf(changed);
    }
    auto ms = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now() - start_).count());
    if (track_ && codec_ == "h264") {
      vrMsg vr;
      vr.ts = trackTime(ms);
      vr.w = w;
      vr.h = h;
      vr.key = frame->key ? 1 : 0;
      if (area) {
        vr.x = area->x;
        vr.y = area->y;
        vr.rw = area->w;
        vr.rh = area->h;
      }
      Error e = s_.sendFrame(1, json::encode(vr));
      if (!e) e = track_->write(frame->bytes, vr.ts);
      if (e) {
        logf("remote: the video track failed ({}): the picture goes on the data channel", e);
        // Not used again on this link generation; the next frame is a key frame on the other path.
        sent failed;
        failed.again = failed.trackFailed = true;
        return failed;
      }
      out.track = true;
      out.trackBytes = static_cast<std::int64_t>(frame->bytes.size());
      if (sharpen) sharp_.moved(pic, now());
      return out;
    }
    std::vector<std::uint8_t> msg = videoFrameMsg(frame->bytes, frame->key, w, h, ms, area);
    if (codec_ == "h265") msg[1] |= 0x04;
    out.count = 1;
    out.bytes = static_cast<std::int64_t>(msg.size());
    if (Error e = s_.sendFrame(2, std::string(msg.begin(), msg.end()))) return fail(e);
  }
  if (sharpen) sharp_.moved(pic, now());
  return out;
}

}  // namespace vlm
