/*
 * Turns viewer messages into session state, service calls and answers. Text is decoded in
 * `dispatch`: a message with a `t` goes on to `route`, one without is handled by its `type`.
 * `route` sets a flag or fills a queue that the screen loop reads at its next step, hands the
 * message to the file or tool service or the screen source, or sends an answer. The send
 * operations try the direct link where it applies and fall back to the relay. What the direct link
 * may bring in is decided by the two admit functions.
 */
#include "agent/session/remote_session.h"

#include <array>
#include <tuple>

#include "agent/lib/json.h"
#include "agent/session/remote_quality.h"

namespace vlm {

namespace {

// The sentences of the answers this system gives to requests for what only other systems have.
constexpr const char* blankOnlyElsewhere = "Blank screen and Lock keyboard and mouse work on Windows computers only.";
constexpr const char* wallpaperOnlyElsewhere = "Hiding the desktop picture works on Windows computers.";
constexpr const char* sasOnlyElsewhere = "Ctrl+Alt+Del exists on Windows only.";
constexpr const char* recordedNotice = "This remote session is being recorded by Vellmor.";

// Messages admitted from the direct link, by its mode.
constexpr std::array fullControlTypes = {"notrack", "m", "d", "u", "w", "kd", "ku", "text", "ack", "ping", "q", "mon", "cursor", "ann"};
// Leaves out the input types and "ann". A type in neither list, such as "fs" or "tool", is refused
// on the direct link in both modes.
constexpr std::array viewOnlyTypes = {"notrack", "ack", "ping", "q", "mon", "cursor"};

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

struct pongMsg {
  std::string type = "pong";
  std::uint32_t n = 0;
};
constexpr auto jsonFields(const pongMsg*) {
  return std::tuple{json::field("type", &pongMsg::type), json::field("n", &pongMsg::n)};
}

// Also the whole answer on this system: `blank` and `lock` keep their defaults, and `err` is all
// that a request changes.
struct privacyMsg {
  std::string type = "privacy";
  bool blank = false;
  bool lock = false;
  std::string err;
};
constexpr auto jsonFields(const privacyMsg*) {
  using json::field;
  return std::tuple{field("type", &privacyMsg::type), field("blank", &privacyMsg::blank), field("lock", &privacyMsg::lock),
                    field("err", &privacyMsg::err)};
}

struct wallpaperMsg {
  std::string type = "wallpaper";
  bool hidden = false;
  std::string err;
};
constexpr auto jsonFields(const wallpaperMsg*) {
  using json::field;
  return std::tuple{field("type", &wallpaperMsg::type), field("hidden", &wallpaperMsg::hidden), field("err", &wallpaperMsg::err)};
}

struct sasMsg {
  std::string type = "sas";
  bool ok = false;
  std::string said = sasOnlyElsewhere;
};
constexpr auto jsonFields(const sasMsg*) {
  using json::field;
  return std::tuple{field("type", &sasMsg::type), field("ok", &sasMsg::ok), field("said", &sasMsg::said)};
}

struct winsessMsg {
  std::string type = "winsess";
  std::vector<std::string> list;  // always empty: one session on this system
};
constexpr auto jsonFields(const winsessMsg*) {
  return std::tuple{json::field("type", &winsessMsg::type), json::field("list", &winsessMsg::list)};
}

// Compares by content, not by address, because `t` is a string_view.
template <std::size_t N>
bool among(const std::array<const char*, N>& set, std::string_view t) {
  for (const char* s : set)
    if (t == s) return true;
  return false;
}

// The file server asks the screen source which folder lies under a drop, when the source can tell.
fileServerParts withDropLookup(fileServerParts parts, screen* scr) {
  // A lookup given by the caller wins. In a tools session `scr` is null, the cast gives null too
  // and no lookup is set. The lambda keeps the bare pointer, so the source must outlive the file
  // server.
  if (!parts.dropdir)
    if (auto* drop = dynamic_cast<dropScreen*>(scr))
      parts.dropdir = [drop](double x, double y) -> std::optional<dropSpot> { return drop->FolderAt(x, y); };
  return parts;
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

remoteSession::remoteSession(const Context& ctx, MessageChannel& relay, screen* scr, std::unique_ptr<directLink> direct,
                             sessionNotices& notices, bool showNotices, fileServerParts fileParts, toolParts toolParts)
    : ctx_(ctx),
      relay_(relay),
      screen_(scr),
      notices_(notices),
      showNotices_(showNotices),
      direct_(std::move(direct)),
      files_(ctx, relay, withDropLookup(std::move(fileParts), scr)),
      tools_(ctx, relay, std::move(toolParts)),
      handlers_(ctx) {}

// Runs `close` even when the owner has called it already, so each step in there has to bear a
// second call.
remoteSession::~remoteSession() { close(); }

void remoteSession::close() {
  if (direct_) direct_->close();
  tools_.closeAll();
  files_.closeAll();
  // The handler tasks use `this` and `relay_`, so they are stopped before the destructor takes the
  // members apart.
  handlers_.stop(std::chrono::seconds(5));
}

bool remoteSession::dispatch(std::string_view bytes, bool fromDirect) {
  inputEvent ev;
  // A decode gives an error on failure. A message that does not fit inputEvent is still read for
  // its `type`, so that "ended" is not lost over some other field.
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
    // "ended" counts from either path, but a redraw or the start of a recording is taken from the
    // relay alone.
    if (fromDirect) return false;
    if (m.type == "redraw") {
      redraw.send();
      return false;
    }
    typeAndOn rec;
    // `exchange` lets the first "rec" through and no later one, so the notices appear once. A
    // message with `on` false changes nothing. The badge is shown even when `showNotices_` is off;
    // the toast is not.
    if (!tools() && !json::decode(bytes, rec) && rec.type == "rec" && rec.on && recording.exchange(1) == 0) {
      notices_.showRecordingBadge(true);
      if (showNotices_) notices_.showToast("connected", recordedNotice);
    }
    return false;
  }
  route(ev, bytes, fromDirect);
  return false;
}

// The order of the branches matters: those before the `tools()` test also serve a tools session,
// while those after it use `screen_`, which is null there. A new type that needs the screen
// belongs below that test.
void remoteSession::route(const inputEvent& ev, std::string_view bytes, bool fromDirect) {
  const std::string& t = ev.t;
  if (t == "q") {
    // `full` 1 asks for a complete picture even when the options are unchanged. The push does not
    // wait, so a full queue cannot hold up the reading of messages.
    if (auto opts = pictureFrom(ev)) (void)levels.tryPush({*opts, ev.full == 1});
  } else if (t == "ack") {
    (void)acks.tryPush(ev.n);
  } else if (t == "kf") {
    redraw.send();
  } else if (t == "video") {
    // Any other `c` turns video off, and sharpening with it. With `c` "h265" and `dirty` 1 all
    // three flags are set. The redraw comes last, so a step that takes it finds the new flags.
    bool wanted = ev.c == "h264" || ev.c == "h265";
    videoWanted = wanted ? 1 : 0;
    sharpen = wanted && ev.dirty == 1 ? 1 : 0;
    h265Wanted = ev.c == "h265";
    redraw.send();
  } else if (t == "notrack") {
    // Stores the number of the link's current opening instead of a plain flag, so the note does
    // not carry over to a later opening.
    if (direct_) noTrackGeneration = direct_->generation();
    redraw.send();
  } else if (t == "ping") {
    std::string pong = json::encode(pongMsg{.n = ev.n});
    // An empty error means sent. If the fast channel fails, the same text goes through `sendMsg`,
    // which tries the link's ordinary channel and then the relay.
    if (fromDirect && direct_ && !direct_->sendFast(pong)) return;
    sendMsg(fromDirect, std::move(pong));
  } else if (t == "fs") {
    files_.receive(bytes);
  } else if (t == "fsack") {
    files_.ack(ev.n);
  } else if (t == "tool") {
    tools_.receive(std::string(bytes));
  } else if (t == "sas") {
    answerOnTask("sas answer", json::encode(sasMsg{}));
  } else if (t == "winsess") {
    answerOnTask("winsess answer", json::encode(winsessMsg{}));
  } else if (tools()) {
    // Everything below needs a screen.
  } else if (t == "mon") {
    if (auto* m = dynamic_cast<monitorScreen*>(screen_)) m->SetMonitor(static_cast<int>(ev.v));
  } else if (t == "cursor") {
    if (auto* c = dynamic_cast<cursorScreen*>(screen_)) c->ShowCursor(ev.v == 1);
  } else if (t == "blank" || t == "lock") {
    // A request to switch on (`v` 1) gets the sentence; any other value gets an empty `err`, which
    // with both states false confirms that nothing is on.
    answerOnTask("privacy answer", json::encode(privacyMsg{.err = ev.v == 1 ? blankOnlyElsewhere : ""}));
  } else if (t == "wallpaper") {
    answerOnTask("wallpaper answer", json::encode(wallpaperMsg{.err = ev.v == 1 ? wallpaperOnlyElsewhere : ""}));
  } else if (t == "rtc" || t == "clip" || t == "clipcfg" || t == "print" || t == "ann" || t == "sound" ||
             t == "call") {
    // Handled by the session parts that offer them; ignored until one does.
  } else {
    screen_->Input(ev);
  }
}

void remoteSession::dispatchBinary(std::string_view bytes) {
  if (bytes.empty()) return;
  // The service gets the whole message, kind byte included. Other kinds are dropped.
  if (bytes[0] == 3) files_.chunk(bytes);
}

// A relay without room would hold up the dispatching task, so the answer waits on a task of its
// own, which owns the text.
void remoteSession::answerOnTask(std::string name, std::string json) {
  // The task's own context, so that stopping the handlers ends a write still waiting for room.
  handlers_.start(std::move(name), [this, json = std::move(json)](const Context& c) mutable {
    (void)sendWithin(c, relay_, {.binary = false, .data = std::move(json)});
  });
}

// A snapshot: the link may close right after the test, so callers still look at the send's error
// and fall back.
directLink* remoteSession::openDirect() const { return direct_ && direct_->isOpen() ? direct_.get() : nullptr; }

void remoteSession::sendMsg(bool viaDirect, std::string json) {
  // `sendText` takes a view, so after a failure `json` is still whole and can be moved to the
  // relay.
  if (viaDirect)
    if (directLink* d = openDirect(); d && !d->sendText(json)) return;
  (void)sendWithin(ctx_, relay_, {.binary = false, .data = std::move(json)}, sessionLimits::sendTimeout);
}

void remoteSession::sendBin(std::string bytes) {
  if (directLink* d = openDirect(); d && !d->sendBinary(bytes)) return;
  (void)sendWithin(ctx_, relay_, {.binary = true, .data = std::move(bytes)}, sessionLimits::sendTimeout);
}

// Once a send on the link fails, the link is closed and the same message goes to the relay, so the
// frame is not lost and later ones do not try the broken link. A message sent by the relay needs
// no recording copy, as the relay has it already.
Error remoteSession::sendFrame(int kind, std::string bytes) {
  bool binary = kind == 2;
  if (directLink* d = openDirect()) {
    Error err = binary ? d->sendBinary(bytes) : d->sendText(bytes);
    if (!err) {
      if (recording) {
        // The copy is 0x05, then 1 for binary or 0 for text, then the message: a frame end of 5
        // bytes becomes 7. Its result is dropped, since the viewer has been served by then.
        std::string copy;
        copy.reserve(bytes.size() + 2);
        copy += '\x05';
        copy += binary ? '\x01' : '\x00';
        copy += bytes;
        (void)relayWrite({.binary = true, .data = std::move(copy)});
      }
      return {};
    }
    d->close();
  }
  return relayWrite({.binary = binary, .data = std::move(bytes)});
}

Error remoteSession::relayWrite(ChannelMessage m) { return sendWithin(ctx_, relay_, std::move(m)); }

}  // namespace vlm
