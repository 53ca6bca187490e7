/*
 * Captures the screen again and again and sends each picture as tiles or as a video frame, until
 * the session ends or a send fails. A step first takes in waiting acks, options and redraw
 * requests, then captures, scales, encodes and sends, and closes what it sent with a numbered
 * frame end. Sent frames stay in `inFlight_` until the viewer acknowledges them, and a full window
 * holds the loop back. The tile framer `main_` also keeps the send budget and the wish for a
 * complete picture while video runs. A failing encoder leads from H.265 to H.264 and from there to
 * tiles.
 */
#include "agent/session/screen_loop.h"

#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/lib/json.h"
#include "agent/session/remote_frame.h"
#include "agent/session/remote_quality.h"
#include "agent/session/video.h"
#include "agent/base/log.h"

namespace vlm {

namespace {

using namespace screenLoopLimits;
using Time = Clock::time_point;
using Duration = Clock::duration;

constexpr const char* directStoppedCarrying = "The direct connection stopped carrying the picture.";

struct screenMsg {
  std::string type = "screen";
  int w = 0, h = 0, fw = 0, fh = 0;
  double sc = 1;
};
constexpr auto jsonFields(const screenMsg*) {
  using json::field;
  return std::tuple{field("type", &screenMsg::type), field("w", &screenMsg::w), field("h", &screenMsg::h),
                    field("fw", &screenMsg::fw), field("fh", &screenMsg::fh), field("sc", &screenMsg::sc)};
}

struct monitorsMsg {
  std::string type = "monitors";
  std::vector<monRect> list;
  int current = 0;
};
constexpr auto jsonFields(const monitorsMsg*) {
  using json::field;
  return std::tuple{field("type", &monitorsMsg::type), field("list", &monitorsMsg::list),
                    field("current", &monitorsMsg::current)};
}

struct rtcFailMsg {
  std::string type = "rtc";
  std::string kind = "fail";
  std::string said = directStoppedCarrying;
};
constexpr auto jsonFields(const rtcFailMsg*) {
  using json::field;
  return std::tuple{field("type", &rtcFailMsg::type), field("kind", &rtcFailMsg::kind), field("said", &rtcFailMsg::said)};
}

// Lets a repeated options message pass without starting the picture over; a difference in any of
// these values makes the step adopt the new ones.
bool sameOpts(const pictureOpts& a, const pictureOpts& b) {
  return a.Quality == b.Quality && a.TextJPEG == b.TextJPEG && a.Scale == b.Scale && a.MaxFPS == b.MaxFPS &&
         a.Gray == b.Gray;
}

// Kind byte 2, then the number with its lowest byte first: 258 (0x102) gives 02 02 01 00 00.
std::string frameEnd(std::uint32_t seq) {
  std::string m(5, '\0');
  m[0] = 2;
  for (int i = 0; i < 4; ++i) m[1 + i] = static_cast<char>(seq >> (8 * i) & 0xff);
  return m;
}

// The main framer encodes a frame's groups on a few threads: most of the gain comes from the first four.
int framerThreads() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)); }

// Options of a sharpening pass: text-safe JPEG off, quality at least 75.
pictureOpts sharpPicture(pictureOpts o) {
  o.TextJPEG = false;
  o.Quality = std::max(o.Quality, sharpQualityMin);
  return o;
}

pixelRect wholeOf(const rgbaPicture& p) { return {0, 0, p.width, p.height}; }

videoArea areaOf(pixelRect r) { return {r.left, r.top, r.width(), r.height()}; }

// `at` is taken before encoding, so the time to the ack covers encoding, sending and the way back.
// `bytes` leaves out the frame end.
struct sentFrame {
  std::uint32_t seq = 0;
  Time at;
  std::int64_t bytes = 0;
};

// The loop's own state: only the loop's task touches it.
class loop {
 public:
  loop(remoteSession& s, videoMaker makeVideo)
      : s_(s), ctx_(s.context()), clock_(ctx_.clock()), makeVideo_(std::move(makeVideo)) {
    // An empty maker is replaced by the ordinary encoder, which gets the session's clock.
    if (!makeVideo_)
      makeVideo_ = [&clock = clock_](int w, int h, int kbps, int fps, const std::string& codec) {
        return newVideoEncoder(w, h, kbps, fps, codec, clock);
      };
  }

  Error run();

 private:
  Time now() const { return clock_.now(); }
  std::uint64_t generation() const { return s_.direct() ? s_.direct()->generation() : 0; }
  bool directOpen() const { return s_.direct() && s_.direct()->isOpen(); }

  // One step; nil with `stop` set ends the loop.
  Error step(bool& stop);
  // What one step sent over the relay or the data channel: frames (tiles or one video frame) and
  // bytes; `again` when the next step starts at once, without a frame end or pacing.
  struct sent {
    int count = 0;
    std::int64_t bytes = 0;
    bool again = false;
  };
  Result<sent> sendTiles(const rgbaPicture& pic);
  Result<sent> sendVideo(const rgbaPicture& pic);
  Result<sent> sendSharpening(const rgbaPicture& pic);
  // Makes or replaces the encoder for the sent size and the wanted codec.
  void chooseEncoder(int w, int h);
  void closeEncoder();
  void handleAck(std::uint32_t n);
  // Waits while the window is full; false when the session ended.
  bool window(bool directWasOpen);
  void stall(bool directWasOpen);

  remoteSession& s_;
  const Context& ctx_;
  Clock& clock_;
  videoMaker makeVideo_;

  pictureOpts opts_;
  framer main_{framerThreads()};
  rgbaPicture scaled_;
  // Empty until a list has been sent, so the first one goes out whatever its version is.
  std::optional<std::uint64_t> monVersion_;
  // A size of zero matches no real picture, so the first step always announces the size.
  screenMsg lastScreen_{.w = 0, .h = 0, .fw = 0, .fh = 0, .sc = 0};
  std::uint32_t seq_ = 0;
  // Oldest first, with rising numbers; `handleAck` relies on that order.
  std::deque<sentFrame> inFlight_;
  Time lastAck_;
  int stallCount_ = 0;
  std::uint64_t seenGeneration_ = 0;
  speedStats stats_;
  Time start_;

  // Video: the encoder and its rate controller (kept across encoders), and what failed for good.
  std::unique_ptr<videoEncoder> encoder_;
  std::optional<videoRate> rate_;
  std::string codec_;
  // Stays set until the encoder really delivers a key frame.
  bool needKey_ = false;
  bool h265Failed_ = false;
  bool noVideo_ = false;
  bool engineLogged_ = false;
  sharpener sharp_;
  // Gathers the changed areas given to the encoder until a frame with bytes comes out.
  dirtyTrail trail_;
};

Error loop::run() {
  // Waits for the viewer's first options so that the first picture already follows them. When the
  // time runs out, the defaults of `opts_` stay.
  Woken first = waitFirst(ctx_, {&s_.levels}, firstOptionsWait);
  if (first.kind == Woken::done) return {};
  if (first.is(0))
    if (auto l = s_.levels.tryPop()) opts_ = l->opts;

  Time start = now();
  start_ = start;
  lastAck_ = start;
  stats_.restart(start);
  seenGeneration_ = generation();
  while (!ctx_.done()) {
    // Set where the loop should end without an error of its own, as when the monitor list cannot
    // be written.
    bool stop = false;
    Error err = step(stop);
    if (err || stop) return endErr(ctx_, err);
  }
  return {};
}

Error loop::step(bool& stop) {
  const Time stepStart = now();

  while (auto n = s_.acks.tryPop()) handleAck(*n);
  // Takes at most one options message a step; the next waits for the following step. `forget`
  // makes the next picture a complete one.
  if (auto l = s_.levels.tryPop(); l && (!sameOpts(l->opts, opts_) || l->full)) {
    opts_ = l->opts;
    main_.forget();
  }
  if (s_.redraw.tryTake()) main_.forget();
  // After the start, `seenGeneration_` moves here alone. `window` compares against it to notice
  // that the link was opened again, and leaves the update to this place.
  if (std::uint64_t g = generation(); g != seenGeneration_) {
    seenGeneration_ = g;
    main_.reset();
  }

  Time t = now();
  auto captured = s_.screenSource()->Frame();
  stats_.capture += now() - t;
  // A failed capture does not end the session; the next step tries again after a pause.
  if (!captured) {
    (void)sleepFor(ctx_, captureRetry);
    return {};
  }
  const rgbaPicture* full = *captured;

  if (auto* mons = dynamic_cast<monitorScreen*>(s_.screenSource())) {
    monitorList m = mons->Monitors();
    // The version is stored after the write has succeeded. A new set or choice of displays can
    // change what is shown, hence the complete picture.
    if (m.version != monVersion_) {
      if (s_.relayWrite({.binary = false, .data = json::encode(monitorsMsg{.list = m.list, .current = m.current})})) {
        stop = true;
        return {};
      }
      monVersion_ = m.version;
      main_.forget();
    }
  }

  sentSize size = scaledSize(full->width, full->height, opts_.Scale);
  const rgbaPicture* pic = full;
  // At full size the source's own buffer is used without a copy, which holds because the next
  // `Frame` comes in the next step. `scaled_` is kept to reuse its memory.
  if (size.w != full->width || size.h != full->height) {
    t = now();
    downscale(scaled_, *full, size.w, size.h);
    stats_.scaling += now() - t;
    pic = &scaled_;
  }

  screenMsg shown{.w = size.w, .h = size.h, .fw = full->width, .fh = full->height, .sc = opts_.Scale};
  if (shown.w != lastScreen_.w || shown.h != lastScreen_.h || shown.fw != lastScreen_.fw || shown.fh != lastScreen_.fh ||
      shown.sc != lastScreen_.sc) {
    // The size goes out before any tile or video frame of that size and by the same path, so the
    // viewer knows it when they arrive.
    lastScreen_ = shown;
    main_.forget();
    if (s_.sendFrame(1, json::encode(shown))) {
      stop = true;
      return {};
    }
  }

  const Time sendAt = now();
  // Sampled before sending, because a failed send closes the link and the stall limit must fit the
  // path the frame started on.
  const bool directWasOpen = directOpen();

  // The path: video when the viewer wants it and an encoder runs, else tiles.
  bool videoWanted = s_.videoWanted.load() == 1;
  if (videoWanted) chooseEncoder(pic->width, pic->height);
  // `chooseEncoder` may leave no encoder, in which case this step sends tiles.
  const bool videoActive = encoder_ && videoWanted;
  auto result = videoActive ? sendVideo(*pic) : sendTiles(*pic);
  if (!result) return result.error();
  // The encoder failed and nothing was sent: no number is used up, and the next step starts at
  // once with what is left.
  if (result->again) return {};

  // A step that sent nothing takes no number and gets no frame end, so there is no ack to wait
  // for.
  if (result->count > 0) {
    ++seq_;
    if (Error e = s_.sendFrame(2, frameEnd(seq_))) return e;
    inFlight_.push_back({seq_, sendAt, result->bytes});
    ++stats_.frames;
    stats_.bytes += result->bytes;
    stats_.inflightMax = std::max<std::int64_t>(stats_.inflightMax, static_cast<std::int64_t>(inFlight_.size()));
    if (!window(directWasOpen)) {
      stop = true;
      return {};
    }
  }
  ++stats_.looks;
  // The report always goes over the relay, and the counters start again from the same moment.
  if (Time n = now(); n - stats_.start >= statsPeriod) {
    bool video = encoder_ && s_.videoWanted.load() == 1;
    pstatsMsg report = stats_.report(n, video, video && rate_ ? rate_->kbps : 0,
                                     static_cast<std::int64_t>(inFlight_.size()), pic->width, pic->height);
    if (video) {
      report.mode = codec_;
      report.engine = videoEngineOf(*encoder_);
    }
    s_.sendMsg(false, json::encode(report));
    stats_.restart(n);
  }

  Duration length = pace(opts_);
  // Video steps follow the rate controller: at 20 frames a second a step lasts 50 ms.
  if (encoder_ && rate_) length = std::chrono::duration_cast<Duration>(std::chrono::seconds(1)) / rate_->fps(videoFPS(opts_.MaxFPS));
  // A picture cut short by the budget goes on without a pause, while a step that sent nothing
  // lasts at least `idleStep`. The time already used counts: of a 66 ms step that took 40 ms, 26
  // ms are slept.
  if (result->count > 0 && main_.cut()) length = Duration::zero();
  else if (result->count == 0) length = std::max<Duration>(length, idleStep);
  if (Duration left = stepStart + length - now(); left > Duration::zero()) (void)sleepFor(ctx_, left);
  return {};
}

// An ack covers every frame up to its number: with 5, 6 and 7 in flight, ack 6 removes 5 and 6. An
// ack for frames already given up removes nothing but still moves `lastAck_`, which shows that the
// viewer is alive.
void loop::handleAck(std::uint32_t n) {
  Time at = now();
  lastAck_ = at;
  while (!inFlight_.empty() && inFlight_.front().seq <= n) {
    sentFrame f = inFlight_.front();
    inFlight_.pop_front();
    stallCount_ = 0;
    main_.acked(f.bytes, at - f.at);
    if (encoder_ && rate_) rate_->acked(static_cast<std::size_t>(f.bytes), at - f.at, at);
  }
}

// Needs at least one frame in flight, as it reads the oldest; `step` calls it right after adding
// one.
bool loop::window(bool directWasOpen) {
  const Duration limit = directWasOpen ? Duration(stallDirect) : Duration(stallRelay);
  const Time waitStart = now();
  // Counts from the sending of the oldest frame: were the limit 5 s and that frame 2 s old, 3 s
  // would be left. At least 1 ms remains, so waiting acks get a chance first.
  Time timer = waitStart + std::max<Duration>(limit - (waitStart - inFlight_.front().at), std::chrono::milliseconds(1));
  Time tick = waitStart + generationCheck;
  int rearms = 0;
  std::size_t most = tileWindow;
  // Zero means no limit by bytes. Tiles are held back by the number of frames alone, video by
  // number and bytes.
  std::int64_t mostBytes = 0;
  if (encoder_ && rate_ && s_.videoWanted.load() == 1) {
    most = static_cast<std::size_t>(rate_->inFlight(videoFPS(opts_.MaxFPS)));
    mostBytes = rate_->inFlightBytes();
  }
  auto inflightBytes = [this] {
    std::int64_t sum = 0;
    for (const sentFrame& f : inFlight_) sum += f.bytes;
    return sum;
  };
  while (inFlight_.size() >= most || (mostBytes > 0 && inflightBytes() > mostBytes)) {
    Time n = now();
    // Wakes for an ack, the stall timer or the generation check, whichever comes first.
    Woken w = waitFirst(ctx_, {&s_.acks}, std::min(timer, tick) - n);
    if (w.kind == Woken::done) return false;
    if (w.is(0)) {
      if (auto a = s_.acks.tryPop()) handleAck(*a);
      continue;
    }
    n = now();
    if (n >= timer) {
      // The oldest frame is overdue, but an ack within the limit shows that the path still moves,
      // so the timer starts again from that ack. `stallRearms` bounds how often, so a slow trickle
      // of acks cannot keep the loop here for good.
      if (n - lastAck_ >= limit || rearms >= stallRearms) {
        stall(directWasOpen);
        break;
      }
      timer = n + (limit - (n - lastAck_));
      ++rearms;
    }
    if (n >= tick) {
      // The frames in flight belong to an earlier opening of the link, so they are no longer
      // waited for.
      if (generation() != seenGeneration_) {
        inFlight_.clear();
        break;
      }
      tick = n + generationCheck;
    }
  }
  stats_.waiting += now() - waitStart;
  return true;
}

void loop::stall(bool directWasOpen) {
  if (directWasOpen && directOpen()) {
    // Counts stalls in a row, since `handleAck` sets the count back whenever a frame is confirmed.
    // At the limit the link is closed and the viewer is told over the relay, which carries the
    // picture from then on.
    if (++stallCount_ >= directStalled) {
      stallCount_ = 0;
      s_.direct()->close();
      s_.sendMsg(false, json::encode(rtcFailMsg{}));
    }
  } else {
    stallCount_ = 0;
  }
  // Emptying the list opens the window again. Both the framer and the rate controller learn of the
  // stall, so either path goes on from it.
  inFlight_.clear();
  main_.stuck();
  if (encoder_ && rate_) rate_->stuck(now());
}

Result<loop::sent> loop::sendTiles(const rgbaPicture& pic) {
  // Video was running until now, so the viewer's picture did not come from these tiles.
  if (encoder_) {
    closeEncoder();
    main_.forget();  // the tile picture restarts complete
  }
  Time t = now();
  framer::result r = main_.frame(pic, opts_, [this](std::span<const std::uint8_t> m) {
    return s_.sendFrame(2, std::string(reinterpret_cast<const char*>(m.data()), m.size()));
  });
  stats_.encoding += now() - t;
  if (r.err) return fail(r.err);
  return sent{r.tiles, r.bytes, false};
}

// `rate_` stays, so the next encoder starts at the rate already learned.
void loop::closeEncoder() {
  if (encoder_) encoder_->Close();
  encoder_.reset();
}

void loop::chooseEncoder(int w, int h) {
  bool recorded = s_.recording.load() == 1;
  // H.265 needs the viewer's wish, no earlier failure and no recording. When a recording starts in
  // the middle, the codec differs below, and an H.264 encoder takes over in the same step.
  std::string codec = s_.h265Wanted.load() && !h265Failed_ && !recorded ? "h265" : "h264";
  if (encoder_) {
    auto [ew, eh] = encoder_->Size();
    // The encoder works with even sides, so the wanted size is rounded down before comparing: 1367
    // becomes 1366. Without this an odd size would replace the encoder at every step.
    if (ew != (w & ~1) || eh != (h & ~1) || videoCodecOf(*encoder_) != codec) closeEncoder();
  }
  if (encoder_ || noVideo_) return;
  if (!rate_) rate_ = newVideoRate(opts_.Quality);
  auto made = makeVideo_(w, h, rate_->kbps, videoFPS(opts_.MaxFPS), codec);
  // H.264 is tried in the same call, so the lack of H.265 costs no step.
  if (!made && codec == "h265") {
    logf("remote: no H.265 here ({}): H.264 instead", made.error());
    h265Failed_ = true;
    codec = "h264";
    made = makeVideo_(w, h, rate_->kbps, videoFPS(opts_.MaxFPS), codec);
  }
  if (!made) {
    logf("remote: no video: {}", made.error());
    // Keeps later steps from trying again; the session goes on with tiles.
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

Result<loop::sent> loop::sendSharpening(const rgbaPicture& pic) {
  // A sharpening pass gets a third of the main budget, but not less than `budgetMin`, which leaves
  // room for the next change on screen.
  sharp_.tiles.setBudget(std::max<std::int64_t>(main_.budget() / 3, framing::budgetMin));
  Time t = now();
  framer::result r = sharp_.tiles.frame(pic, sharpPicture(opts_), [this](std::span<const std::uint8_t> m) {
    return s_.sendFrame(2, std::string(reinterpret_cast<const char*>(m.data()), m.size()));
  });
  stats_.encoding += now() - t;
  if (r.err) return fail(r.err);
  return sent{r.tiles, r.bytes, false};
}

Result<loop::sent> loop::sendVideo(const rgbaPicture& pic) {
  // The ceiling is set before the rate is read, so lower options take effect in this very frame.
  // Both are set each time because acks move the rate.
  rate_->setCeiling(videoKbps(opts_.Quality));
  encoder_->SetBitrate(rate_->kbps);
  // A key frame shows the whole picture, so it settles the framer's wish for a complete one.
  if (main_.wantsAll()) {
    main_.sentAsVideo(pic);
    needKey_ = true;
  }

  const bool sharpening = s_.sharpen.load() == 1 && s_.recording.load() == 0;
  const pixelRect whole = wholeOf(pic);
  if (sharpening) {
    // A key frame covers everything, so no comparison is needed before one.
    pixelRect area = needKey_ ? whole : sharp_.changed(pic);
    if (!needKey_ && area.empty()) {
      // The screen is still. Unless a pass is due, the empty result makes the step idle.
      if (!sharp_.due(now())) return sent{};
      auto r = sendSharpening(pic);
      if (r) sharp_.sent(sharp_.tiles.cut());
      return r;
    }
    // A small change goes out as sharp tiles and no video frame is encoded for it.
    if (!needKey_ && sharpener::small(area, whole)) {
      auto r = sendSharpening(pic);
      if (r) sharp_.moved(pic, now());
      return r;
    }
    // Added before encoding, because the encoder may return no bytes for this picture; the area
    // then counts for a later frame.
    trail_.add(area);
  }

  Time t = now();
  auto frame = encoder_->Encode(pic, needKey_);
  stats_.encoding += now() - t;
  // The failed codec is ruled out for the rest of the session. `again` starts the next step at
  // once, and `forget` makes whichever path follows begin with a complete picture.
  if (!frame) {
    if (codec_ == "h265") {
      logf("remote: H.265 stopped ({}): H.264 instead", frame.error());
      h265Failed_ = true;
    } else {
      logf("remote: video stopped: {}", frame.error());
      noVideo_ = true;
    }
    closeEncoder();
    main_.forget();
    return sent{0, 0, true};
  }
  if (frame->key) needKey_ = false;

  sent out;
  // Without bytes the count stays 0, so the step sends no frame end.
  if (!frame->bytes.empty()) {
    auto [w, h] = encoder_->Size();
    std::optional<videoArea> area;
    if (sharpening) {
      pixelRect changed = frame->key ? whole : trail_.sent(whole);
      // The video frame has covered this area with its coarser picture, so the sharpening tiles
      // there no longer hold.
      sharp_.tiles.blur(changed);
      area = areaOf(changed);
    }
    auto ms = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now() - start_).count());
    std::vector<std::uint8_t> msg = videoFrameMsg(frame->bytes, frame->key, w, h, ms, area);
    // Bit 0x04 of the second byte marks H.265; without it the frame is H.264.
    if (codec_ == "h265") msg[1] |= 0x04;
    out.count = 1;
    out.bytes = static_cast<std::int64_t>(msg.size());
    if (Error e = s_.sendFrame(2, std::string(msg.begin(), msg.end()))) return fail(e);
  }
  if (sharpening) sharp_.moved(pic, now());
  return out;
}

}  // namespace

// A scale outside 0 to 1 keeps the full size. Sides are rounded and never fall below 1: 2560x1440
// at 0.5 gives 1280x720, and a side of 3 at 0.1 gives 1, not 0.
sentSize scaledSize(int fw, int fh, double scale) {
  if (scale >= 1 || scale <= 0) return {fw, fh};
  auto side = [scale](int full) { return std::max(1, static_cast<int>(std::lround(full * scale))); };
  return {side(fw), side(fh)};
}

// Limits from 1 to 11 are doubled for video, so 10 gives 20; 0, 12 and above give 30.
int videoFPS(int maxFPS) { return maxFPS >= 1 && maxFPS <= 11 ? maxFPS * 2 : 30; }

Error screenLoop(remoteSession& s, videoMaker makeVideo) { return loop(s, std::move(makeVideo)).run(); }

}  // namespace vlm
