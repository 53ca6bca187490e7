#include "agent/session/remote_session.h"

#include <array>
#include <tuple>

#include "agent/lib/json.h"
#include "agent/session/remote_quality.h"

namespace vlm {

namespace {

constexpr const char* recordedNotice = "This remote session is being recorded by Vellmor.";

// Messages admitted from the direct link, by its mode.
constexpr std::array fullControlTypes = {"notrack", "m", "d", "u", "w", "kd", "ku", "text", "ack", "ping", "q", "mon", "cursor", "ann"};
constexpr std::array viewOnlyTypes = {"notrack", "ack", "ping", "q", "mon", "cursor"};
// Types that belong to session parts, ignored while no part takes them instead of going to input.
constexpr std::array partTypes = {"rtc", "clip", "clipcfg", "print", "ann", "sound", "call"};

struct typeOnly {
  std::string type;
};
// The pointer is never read: its type alone picks the overload that lists the fields of a message.
constexpr auto jsonFields(const typeOnly*) { return std::tuple{json::field("type", &typeOnly::type)}; }

struct typeAndOn {
  std::string type;
  bool on = false;
};
constexpr auto jsonFields(const typeAndOn*) {
  return std::tuple{json::field("type", &typeAndOn::type), json::field("on", &typeAndOn::on)};
}

struct tOnly {
  std::string t;
};
constexpr auto jsonFields(const tOnly*) { return std::tuple{json::field("t", &tOnly::t)}; }

// Compares by content, not by address, because `t` is a string_view.
template <std::size_t N>
bool among(const std::array<const char*, N>& set, std::string_view t) {
  for (const char* s : set)
    if (t == s) return true;
  return false;
}

}  // namespace

// The size is checked first, so an oversized text is never parsed: 65,536 bytes pass, 65,537 do
// not. A message without `t` leaves `m.t` empty, which matches neither list, so the `type`
// messages are refused here.
bool directAdmitsText(std::string_view text, bool viewOnly) {
  if (text.size() > sessionLimits::directTextLimit) return false;
  tOnly m;
  if (json::decode(text, m)) return false;
  return viewOnly ? among(viewOnlyTypes, m.t) : among(fullControlTypes, m.t);
}

// The empty check must come before `bytes[0]` is read. What passes is 1 to 4,096 bytes long with a
// first byte of 7, on a link with full control.
bool directAdmitsBinary(std::string_view bytes, bool viewOnly) {
  return !viewOnly && !bytes.empty() && bytes.size() <= sessionLimits::directVoiceLimit && bytes[0] == 7;
}

remoteSession::remoteSession(const Context& ctx, std::shared_ptr<MessageChannel> relay, std::shared_ptr<screen> scr,
                             std::shared_ptr<directLink> direct, std::shared_ptr<sessionNotices> notices,
                             bool showNotices)
    : ctx_(ctx),
      relay_(std::move(relay)),
      screen_(std::move(scr)),
      direct_(std::move(direct)),
      notices_(std::move(notices)),
      showNotices_(showNotices),
      sender_(std::make_shared<sessionSender>(relay_, direct_)),
      workers_(std::make_shared<WorkerPool>(ctx, sessionLimits::workers, sessionLimits::workQueue)),
      tasks_(ctx) {}

// Runs `close` even when the owner has called it already, so each step in there has to bear a
// second call.
remoteSession::~remoteSession() { close(); }

void remoteSession::add(std::shared_ptr<sessionService> s) {
  for (serviceRoute& r : s->routes()) {
    std::string type = r.type;
    byType_[type] = {s, std::move(r)};
  }
  for (std::uint8_t k : s->binaryKinds()) byKind_[k] = s;
  services_.push_back(std::move(s));
}

void remoteSession::start() {
  tasks_.start("sender", [s = sender_](const Context& c) { s->run(c); });
}

capsLevels remoteSession::announced() const {
  capsLevels l;
  for (const auto& s : services_) s->announce(l);
  return l;
}

void remoteSession::close() {
  if (closed_) return;
  closed_ = true;
  for (auto it = services_.rbegin(); it != services_.rend(); ++it) (*it)->close();
  (void)workers_->stop(sessionLimits::stopWait);
  sender_->close();
  (void)tasks_.stop(sessionLimits::stopWait);
}

bool remoteSession::dispatch(std::string_view bytes, msgFrom from) {
  inputEvent ev;
  if (json::decode(bytes, ev)) {
    typeOnly m;
    if (!json::decode(bytes, m, {.lenient = true}) && m.type == "ended") {
      endedByViewer = 1;
      return true;
    }
    return false;
  }
  if (ev.t.empty()) {
    typeOnly m;
    (void)json::decode(bytes, m, {.lenient = true});
    if (m.type == "ended") {
      endedByViewer = 1;
      return true;
    }
    if (from == msgFrom::direct) return false;
    if (m.type == "redraw") {
      redraw.send();
      return false;
    }
    typeAndOn rec;
    if (!tools() && !json::decode(bytes, rec) && rec.type == "rec" && rec.on && recording.exchange(1) == 0) {
      sender_->setRecording(true);
      notices_->showRecordingBadge(true);
      if (showNotices_) notices_->showToast("connected", recordedNotice);
    }
    return false;
  }
  route(ev, bytes, from);
  return false;
}

bool remoteSession::pictureControl(const inputEvent& ev, msgFrom) {
  const std::string& t = ev.t;
  if (t == "q") {
    if (auto opts = pictureFrom(ev))
      levels.putOrFold({*opts, ev.full == 1}, [](levelMsg old, levelMsg now) {
        now.full = now.full || old.full;
        return now;
      });
  } else if (t == "ack") {
    acks.pushOrFold(ev.n, [](std::uint32_t a, std::uint32_t b) { return std::max(a, b); });
  } else if (t == "kf") {
    redraw.send();
  } else if (t == "video") {
    bool wanted = ev.c == "h264" || ev.c == "h265";
    videoWanted = wanted ? 1 : 0;
    sharpen = wanted && ev.dirty == 1 ? 1 : 0;
    h265Wanted = ev.c == "h265";
    redraw.send();
  } else if (t == "notrack") {
    if (direct_) noTrackGeneration = direct_->generation();
    redraw.send();
  } else if (t == "mon" || t == "cursor") {
    // Screen only.
    if (t == "mon") {
      if (auto* m = dynamic_cast<monitorScreen*>(screen_.get())) m->SetMonitor(static_cast<int>(ev.v));
    } else if (auto* c = dynamic_cast<cursorScreen*>(screen_.get())) {
      c->ShowCursor(ev.v == 1);
    }
  } else {
    return false;
  }
  return true;
}

void remoteSession::route(const inputEvent& ev, std::string_view bytes, msgFrom from) {
  if (pictureControl(ev, from)) return;
  if (auto it = byType_.find(ev.t); it != byType_.end()) {
    const serviceRoute& r = it->second.route;
    if (r.screenOnly && tools()) return;
    if (r.relayOnly && from == msgFrom::direct) return;
    it->second.svc->receive(ev, bytes, from);
    return;
  }
  if (tools() || among(partTypes, ev.t)) return;
  screen_->Input(ev);
}

void remoteSession::dispatchBinary(std::string_view bytes, msgFrom from) {
  if (bytes.empty()) return;
  if (auto it = byKind_.find(static_cast<std::uint8_t>(bytes[0])); it != byKind_.end())
    it->second->receiveBinary(bytes, from);
}

void remoteSession::sendMsg(bool viaDirect, std::string json) {
  (void)sender_->send(ctx_, {.binary = false, .data = std::move(json)},
                      {.l = lane::control, .v = viaDirect ? via::direct : via::relay, .timeout = sessionLimits::sendTimeout});
}

void remoteSession::sendBin(std::string bytes) {
  (void)sender_->send(ctx_, {.binary = true, .data = std::move(bytes)},
                      {.l = lane::sound, .v = via::direct, .timeout = sessionLimits::sendTimeout});
}

Error remoteSession::sendFrame(int kind, std::string bytes) {
  return sender_->send(ctx_, {.binary = kind == 2, .data = std::move(bytes)},
                       {.l = lane::picture, .v = via::direct, .closeLinkOnFail = true, .recordCopy = true});
}

Error remoteSession::relayWrite(ChannelMessage m) {
  return sender_->send(ctx_, std::move(m), {.l = lane::control, .v = via::relay});
}

}  // namespace vlm
