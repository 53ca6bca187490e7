#include "agent/session/screen_loop.h"

#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "agent/lib/json.h"
#include "agent/session/remote_frame.h"
#include "agent/session/remote_quality.h"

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

bool sameOpts(const pictureOpts& a, const pictureOpts& b) {
  return a.Quality == b.Quality && a.TextJPEG == b.TextJPEG && a.Scale == b.Scale && a.MaxFPS == b.MaxFPS &&
         a.Gray == b.Gray;
}

std::string frameEnd(std::uint32_t seq) {
  std::string m(5, '\0');
  m[0] = 2;
  for (int i = 0; i < 4; ++i) m[1 + i] = static_cast<char>(seq >> (8 * i) & 0xff);
  return m;
}

struct sentFrame {
  std::uint32_t seq = 0;
  Time at;
  std::int64_t bytes = 0;
};

// The loop's own state: only the loop's task touches it.
class loop {
 public:
  explicit loop(remoteSession& s) : s_(s), ctx_(s.context()), clock_(ctx_.clock()) {}

  Error run();

 private:
  Time now() const { return clock_.now(); }
  std::uint64_t generation() const { return s_.direct() ? s_.direct()->generation() : 0; }
  bool directOpen() const { return s_.direct() && s_.direct()->isOpen(); }

  // One step; nil with `stop` set ends the loop.
  Error step(bool& stop);
  void handleAck(std::uint32_t n);
  // Waits while the window is full; false when the session ended.
  bool window(bool directWasOpen);
  void stall(bool directWasOpen);

  remoteSession& s_;
  const Context& ctx_;
  Clock& clock_;

  pictureOpts opts_;
  framer main_;
  rgbaPicture scaled_;
  std::optional<std::uint64_t> monVersion_;
  screenMsg lastScreen_{.w = 0, .h = 0, .fw = 0, .fh = 0, .sc = 0};
  std::uint32_t seq_ = 0;
  std::deque<sentFrame> inFlight_;
  Time lastAck_;
  int stallCount_ = 0;
  std::uint64_t seenGeneration_ = 0;
  speedStats stats_;
};

Error loop::run() {
  Woken first = waitFirst(ctx_, {&s_.levels}, firstOptionsWait);
  if (first.kind == Woken::done) return {};
  if (first.is(0))
    if (auto l = s_.levels.tryPop()) opts_ = l->opts;

  Time start = now();
  lastAck_ = start;
  stats_.restart(start);
  seenGeneration_ = generation();
  while (!ctx_.done()) {
    bool stop = false;
    Error err = step(stop);
    if (err || stop) return endErr(ctx_, err);
  }
  return {};
}

Error loop::step(bool& stop) {
  const Time stepStart = now();

  while (auto n = s_.acks.tryPop()) handleAck(*n);
  if (auto l = s_.levels.tryPop(); l && (!sameOpts(l->opts, opts_) || l->full)) {
    opts_ = l->opts;
    main_.forget();
  }
  if (s_.redraw.tryTake()) main_.forget();
  if (std::uint64_t g = generation(); g != seenGeneration_) {
    seenGeneration_ = g;
    main_.reset();
  }

  Time t = now();
  auto captured = s_.screenSource()->Frame();
  stats_.capture += now() - t;
  if (!captured) {
    (void)sleepFor(ctx_, captureRetry);
    return {};
  }
  const rgbaPicture* full = *captured;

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
  if (size.w != full->width || size.h != full->height) {
    t = now();
    downscale(scaled_, *full, size.w, size.h);
    stats_.scaling += now() - t;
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

  // Tiles. (The video step chooses between this and an encoded frame.)
  t = now();
  framer::result sent = main_.frame(*pic, opts_, [this](std::span<const std::uint8_t> m) {
    return s_.sendFrame(2, std::string(reinterpret_cast<const char*>(m.data()), m.size()));
  });
  stats_.encoding += now() - t;
  if (sent.err) return sent.err;

  if (sent.tiles > 0) {
    ++seq_;
    if (Error e = s_.sendFrame(2, frameEnd(seq_))) return e;
    inFlight_.push_back({seq_, sendAt, sent.bytes});
    ++stats_.frames;
    stats_.bytes += sent.bytes;
    stats_.inflightMax = std::max<std::int64_t>(stats_.inflightMax, static_cast<std::int64_t>(inFlight_.size()));
    if (!window(directWasOpen)) {
      stop = true;
      return {};
    }
  }

  ++stats_.looks;
  if (Time n = now(); n - stats_.start >= statsPeriod) {
    pstatsMsg report = stats_.report(n, false, 0, static_cast<std::int64_t>(inFlight_.size()), pic->width, pic->height);
    s_.sendMsg(false, json::encode(report));
    stats_.restart(n);
  }

  Duration length = pace(opts_);
  if (sent.tiles > 0 && main_.cut()) length = Duration::zero();
  else if (sent.tiles == 0) length = std::max<Duration>(length, idleStep);
  if (Duration left = stepStart + length - now(); left > Duration::zero()) (void)sleepFor(ctx_, left);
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
  }
}

bool loop::window(bool directWasOpen) {
  const Duration limit = directWasOpen ? Duration(stallDirect) : Duration(stallRelay);
  const Time waitStart = now();
  Time timer = waitStart + std::max<Duration>(limit - (waitStart - inFlight_.front().at), std::chrono::milliseconds(1));
  Time tick = waitStart + generationCheck;
  int rearms = 0;
  while (inFlight_.size() >= static_cast<std::size_t>(tileWindow)) {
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
}

}  // namespace

sentSize scaledSize(int fw, int fh, double scale) {
  if (scale >= 1 || scale <= 0) return {fw, fh};
  auto side = [scale](int full) { return std::max(1, static_cast<int>(std::lround(full * scale))); };
  return {side(fw), side(fh)};
}

Error screenLoop(remoteSession& s) { return loop(s).run(); }

}  // namespace vlm
