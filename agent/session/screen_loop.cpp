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
      : s_(s), ctx_(s.context()), clock_(ctx_.clock()), start_(clock_.now()),
        video_(s, makeVideo ? std::move(makeVideo) : defaultMaker(clock_), clock_, start_) {}

  Error run();

 private:
  static videoMaker defaultMaker(Clock& clock) {
    return [&clock](int w, int h, int kbps, int fps, const std::string& codec) {
      return newVideoEncoder(w, h, kbps, fps, codec, clock);
    };
  }
  Time now() const { return clock_.now(); }
  std::uint64_t generation() const { return s_.direct() ? s_.direct()->generation() : 0; }
  bool directOpen() const { return s_.direct() && s_.direct()->isOpen(); }
  bool videoActive() const { return video_.hasEncoder() && s_.videoWanted.load() == 1; }

  // One step; nil with `stop` set ends the loop.
  Error step(bool& stop);
  // What one step sent: frames over the relay or the data channel and their bytes, whether the
  // next step starts at once, and whether the main framer cut its tile frame.
  struct sent {
    int count = 0;
    std::int64_t bytes = 0;
    bool again = false;
    bool tilesCut = false;
  };
  Result<sent> sendTiles(const rgbaPicture& pic);
  void handleAck(std::uint32_t n);
  // Waits while the window is full; false when the session ended.
  bool window(bool directWasOpen);
  void stall(bool directWasOpen);
  // Takes what the viewer asked for between steps: new options, a redraw.
  void takeRequests();
  // Waits until `until`, or less when the viewer asks for something that a new step must answer,
  // or, from `changeFrom` on, when the screen says it changed.
  void pause(Time until, std::optional<Time> changeFrom = std::nullopt);

  remoteSession& s_;
  const Context& ctx_;
  Clock& clock_;
  Time start_;

  pictureOpts opts_;
  framer main_{framerThreads()};
  rgbaPicture scaled_;
  std::optional<std::uint64_t> monVersion_;
  screenMsg lastScreen_{.w = 0, .h = 0, .fw = 0, .fh = 0, .sc = 0};
  std::uint32_t seq_ = 0;
  std::deque<sentFrame> inFlight_;
  Time lastAck_;
  int stallCount_ = 0;
  std::uint64_t seenGeneration_ = 0;
  std::uint64_t failedGeneration_ = 0;  // the link generation on which a track write failed
  speedStats stats_;
  videoStep video_;
  Signal* changes_ = nullptr;  // the screen's, when it tells its changes
  Time lastSent_{};             // the start of the last step that sent a frame
};

Error loop::run() {
  Woken first = waitFirst(ctx_, {&s_.levels}, firstOptionsWait);
  if (first.kind == Woken::done) return {};
  if (auto l = s_.levels.tryTake()) opts_ = l->opts;

  if (auto* c = dynamic_cast<changeScreen*>(s_.screenSource())) changes_ = c->changes();
  start_ = now();
  lastAck_ = start_;
  stats_.restart(start_);
  seenGeneration_ = generation();
  Error result;
  while (!ctx_.done()) {
    bool stop = false;
    Error err = step(stop);
    if (err || stop) {
      result = endErr(ctx_, err);
      break;
    }
  }
  video_.close();
  return result;
}

void loop::takeRequests() {
  if (auto l = s_.levels.tryTake(); l && (!sameOpts(l->opts, opts_) || l->full)) {
    opts_ = l->opts;
    main_.forget();
  }
  if (s_.redraw.tryTake()) main_.forget();
}

void loop::pause(Time until, std::optional<Time> changeFrom) {
  // New options and redraws end the pause early; the redraw's signal is taken here, so it is acted
  // on here, and the options wait for the next step. A change of the screen ends it only after the
  // shortest step: it waits for its signal, which stays sent.
  bool byChange = changes_ && changeFrom && *changeFrom < until;
  for (Time end : {byChange ? *changeFrom : until, until}) {
    Time n = now();
    if (n >= end) continue;
    Woken w = end == until && byChange ? waitFirst(ctx_, {&s_.levels, &s_.redraw, changes_}, end - n)
                                       : waitFirst(ctx_, {&s_.levels, &s_.redraw}, end - n);
    if (w.is(1)) main_.forget();
    if (w.kind != Woken::timeout) return;
  }
}

Error loop::step(bool& stop) {
  const Time stepStart = now();

  while (auto n = s_.acks.tryPop()) handleAck(*n);
  takeRequests();
  if (std::uint64_t g = generation(); g != seenGeneration_) {
    seenGeneration_ = g;
    main_.reset();
  }

  // A change from here on is one this capture may miss: it wakes the next pause.
  if (changes_) changes_->tryTake();
  Time t = now();
  frameResult captured = s_.screenSource()->Frame();
  stats_.capture += now() - t;
  if (!captured.pic) {
    if (captured.permanent) return captured.err;
    pause(now() + std::max<Duration>(captured.again, captureRetry));
    return {};
  }
  const rgbaPicture* full = captured.pic;

  if (auto* mons = dynamic_cast<monitorScreen*>(s_.screenSource())) {
    monitorList m = mons->Monitors();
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
  // An unchanged picture at an unchanged size is still the one shrunk last.
  const bool sameSize = size.w == lastScreen_.w && size.h == lastScreen_.h && full->width == lastScreen_.fw &&
                        full->height == lastScreen_.fh;
  if (size.w != full->width || size.h != full->height) {
    if (!(captured.same && sameSize && scaled_.width == size.w && scaled_.height == size.h)) {
      t = now();
      downscale(scaled_, *full, size.w, size.h);
      stats_.scaling += now() - t;
    }
    pic = &scaled_;
  }

  screenMsg shown{.w = size.w, .h = size.h, .fw = full->width, .fh = full->height, .sc = opts_.Scale};
  if (shown.w != lastScreen_.w || shown.h != lastScreen_.h || shown.fw != lastScreen_.fw || shown.fh != lastScreen_.fh ||
      shown.sc != lastScreen_.sc) {
    lastScreen_ = shown;
    main_.forget();
    if (s_.sendFrame(1, json::encode(shown))) {
      stop = true;
      return {};
    }
  }

  const Time sendAt = now();
  const bool directWasOpen = directOpen();

  // The path: the direct link's video track while it carries the picture and may, then video when
  // the viewer wants it and an encoder runs, else tiles.
  std::shared_ptr<videoTrack> track = s_.direct() ? s_.direct()->track() : nullptr;
  if (std::uint64_t g = generation();
      track && (s_.recording.load() == 1 || g == failedGeneration_ || g == s_.noTrackGeneration.load()))
    track = nullptr;
  video_.useTrack(std::move(track));
  if (s_.videoWanted.load() == 1) video_.choose(pic->width, pic->height, opts_);
  Result<sent> result = sent{};
  bool trackFrame = false;
  if (videoActive()) {
    auto v = video_.step(*pic, opts_, main_, stats_);
    if (!v) return v.error();
    if (v->trackFailed) failedGeneration_ = generation();
    if (v->track) {
      trackFrame = true;
      ++stats_.frames;
      stats_.bytes += v->trackBytes;
    }
    result = sent{v->count, v->bytes, v->again, false};
  } else if (captured.same && !video_.hasEncoder() && main_.settled()) {
    // Nothing changed and the viewer has it all: a frame would compare the whole picture to find
    // nothing.
  } else {
    result = sendTiles(*pic);
  }
  if (!result) return result.error();
  if (result->again) return {};

  if (result->count > 0) {
    lastSent_ = stepStart;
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
  if (Time n = now(); n - stats_.start >= statsPeriod) {
    bool video = videoActive();
    videoRate* rate = video_.rate();
    pstatsMsg report = stats_.report(n, video, video && rate ? rate->kbps : 0,
                                     static_cast<std::int64_t>(inFlight_.size()), pic->width, pic->height);
    if (video) {
      report.mode = video_.codec();
      report.engine = video_.engine();
    }
    if (video_.trackInUse()) report.track = 1;
    s_.sendMsg(false, json::encode(report));
    stats_.restart(n);
  }

  Duration length = pace(opts_);
  if (video_.hasEncoder() && video_.rate())
    length = std::chrono::duration_cast<Duration>(std::chrono::seconds(1)) / video_.rate()->fps(videoFPS(opts_.MaxFPS));
  // Only a cut tile frame of this step makes the next one come at once: the rest of the picture follows.
  std::optional<Time> changeFrom;
  if (result->count > 0 && result->tilesCut) {
    length = Duration::zero();
  } else if (result->count == 0 && !trackFrame) {
    // A screen that tells its changes ends the wait for one at the first, once the shortest step
    // since the last frame has passed: the picture rate stays the viewer's.
    if (captured.again == Duration::zero()) changeFrom = lastSent_ + length;
    length = std::max<Duration>(length, idleStep);
  }
  // A picture that cannot change for a while (a notice) is not captured again before then.
  length = std::max<Duration>(length, captured.again);
  if (stepStart + length > now()) pause(stepStart + length, changeFrom);
  return {};
}

void loop::handleAck(std::uint32_t n) {
  Time at = now();
  lastAck_ = at;
  while (!inFlight_.empty() && inFlight_.front().seq <= n) {
    sentFrame f = inFlight_.front();
    inFlight_.pop_front();
    stallCount_ = 0;
    main_.acked(f.bytes, at - f.at);
    if (videoRate* rate = video_.rate(); rate && video_.hasEncoder())
      rate->acked(static_cast<std::size_t>(f.bytes), at - f.at, at);
  }
}

bool loop::window(bool directWasOpen) {
  const Duration limit = directWasOpen ? Duration(stallDirect) : Duration(stallRelay);
  const Time waitStart = now();
  Time timer = waitStart + std::max<Duration>(limit - (waitStart - inFlight_.front().at), std::chrono::milliseconds(1));
  Time tick = waitStart + generationCheck;
  int rearms = 0;
  std::size_t most = tileWindow;
  std::int64_t mostBytes = 0;
  if (videoRate* rate = video_.rate(); rate && videoActive()) {
    most = static_cast<std::size_t>(rate->inFlight(videoFPS(opts_.MaxFPS)));
    mostBytes = rate->inFlightBytes();
  }
  auto inflightBytes = [this] {
    std::int64_t sum = 0;
    for (const sentFrame& f : inFlight_) sum += f.bytes;
    return sum;
  };
  while (!inFlight_.empty() && (inFlight_.size() >= most || (mostBytes > 0 && inflightBytes() > mostBytes))) {
    Time n = now();
    Woken w = waitFirst(ctx_, {&s_.acks}, std::min(timer, tick) - n);
    if (w.kind == Woken::done) return false;
    if (w.is(0)) {
      if (auto a = s_.acks.tryPop()) handleAck(*a);
      continue;
    }
    n = now();
    if (n >= timer) {
      if (n - lastAck_ >= limit || rearms >= stallRearms) {
        stall(directWasOpen);
        break;
      }
      timer = n + (limit - (n - lastAck_));
      ++rearms;
    }
    if (n >= tick) {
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
    if (++stallCount_ >= directStalled) {
      stallCount_ = 0;
      s_.direct()->close();
      s_.sendMsg(false, json::encode(rtcFailMsg{}));
    }
  } else {
    stallCount_ = 0;
  }
  inFlight_.clear();
  main_.stuck();
  if (videoRate* rate = video_.rate(); rate && video_.hasEncoder()) rate->stuck(now());
}

Result<loop::sent> loop::sendTiles(const rgbaPicture& pic) {
  if (video_.hasEncoder()) {
    video_.close();
    main_.forget();  // the tile picture restarts complete
  }
  Time t = now();
  framer::result r = main_.frame(pic, opts_, [this](std::span<const std::uint8_t> m) {
    return s_.sendFrame(2, std::string(reinterpret_cast<const char*>(m.data()), m.size()));
  });
  stats_.encoding += now() - t;
  if (r.err) return fail(r.err);
  return sent{r.tiles, r.bytes, false, main_.cut()};
}

}  // namespace

// A scale outside 0 to 1 keeps the full size. Sides are rounded and never fall below 1: 2560x1440
// at 0.5 gives 1280x720, and a side of 3 at 0.1 gives 1, not 0.
sentSize scaledSize(int fw, int fh, double scale) {
  if (scale >= 1 || scale <= 0) return {fw, fh};
  auto side = [scale](int full) { return std::max(1, static_cast<int>(std::lround(full * scale))); };
  return {side(fw), side(fh)};
}

Error screenLoop(remoteSession& s, videoMaker makeVideo) { return loop(s, std::move(makeVideo)).run(); }

}  // namespace vlm
