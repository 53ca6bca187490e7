/*
 * Runs one support session over a relay connection. A screen session opens its screen source,
 * dials the relay and announces its capabilities. A reader task then hands incoming messages to
 * the session while the calling thread runs the screen loop. A tools session has no screen and no
 * loop, and just waits for its end. Reader and caller share one cancellable context, so whichever
 * finishes first ends the other, and the teardown then runs in reverse order.
 */
#include "agent/session/remote.h"

#include <tuple>

#include "agent/base/log.h"
#include "agent/lib/json.h"
#include "agent/lib/websocket.h"
#include "agent/session/mac_screen.h"
#include "agent/session/video.h"
#include "agent/session/screen_loop.h"
#include "build_settings.h"

namespace vlm {

namespace {

constexpr const char* couldNotConnect = "Could not connect to this computer.";
constexpr const char* connectedAlone = "Connected to this computer.";
constexpr const char* connectedBy = " is connected to this computer.";
constexpr const char* disconnecting = "Disconnecting…";
constexpr const char* sessionEnded = "Remote support session ended.";
constexpr const char* connectionLost = "Connection lost unexpectedly.";
// How long "Disconnecting…" stands before the "ended" notice follows it.
constexpr auto endedNoticeGap = std::chrono::milliseconds(700);

struct capsMsg {
  std::string type = "caps";
  int picture = 2;
  int direct = 2;
  std::string version = VELLMOR_VERSION;
  int power = 1;
  std::string safe_mode;  // this system never runs in a safe mode
  int sound = 1;
  int voice = 1;
  std::vector<std::string> video;
  int clip = 2;
  int ann = 1;
  int print = 1;
  int winsess = 0;
  int track = 1;
};
// The quoted strings are the keys the viewer receives, so a member can be renamed freely but its
// string cannot.
constexpr auto jsonFields(const capsMsg*) {
  using json::field;
  using M = capsMsg;
  return std::tuple{field("type", &M::type),   field("picture", &M::picture), field("direct", &M::direct),
                    field("version", &M::version), field("power", &M::power), field("safe_mode", &M::safe_mode),
                    field("sound", &M::sound), field("voice", &M::voice),     field("video", &M::video),
                    field("clip", &M::clip),   field("ann", &M::ann),         field("print", &M::print),
                    field("winsess", &M::winsess), field("track", &M::track)};
}

// Notices of this system's session process, until the person's session shows them: they go to the
// session's log, and none stays on screen to wait for.
class loggedNotices final : public sessionNotices {
 public:
  void showToast(std::string_view kind, std::string_view text) override { logf("notice ({}): {}", kind, text); }
  void waitToast(const Context&) override {}
  void showRecordingBadge(bool on) override { logf("recording badge {}", on ? "shown" : "removed"); }
};

}  // namespace

std::string wsURL(std::string_view server, std::string_view session) {
  std::string url(server);
  if (url.starts_with("http")) url.replace(0, 4, "ws");
  url += "/api/agent/remote?session=";
  url += session;
  return url;
}

// `parts.dial` and `parts.notices` must be set, as both are used unchecked. An unset `openScreen`
// fails a screen session, while the other function parts have a fallback.
Error runSession(const Context& ctx, const helperSpec& spec, SessionParts parts) {
  const bool tools = spec.Mode == "tools";
  std::unique_ptr<screen> scr;
  if (!tools) {
    // Opened before the dial, so a computer without a usable screen returns its error without
    // contacting the relay or showing a notice.
    auto opened = parts.openScreen ? parts.openScreen() : fail("this Mac shows no display");
    if (!opened) return opened.error();
    scr = std::move(*opened);
  }
  sessionNotices& notices = *parts.notices;
  const bool showNotices = !tools && !spec.Quiet;

  auto relay = parts.dial(ctx, wsURL(spec.Server, spec.Session), spec.Ticket);
  if (!relay) {
    if (showNotices) {
      notices.showToast("failed", couldNotConnect);
      notices.waitToast(ctx);
    }
    if (scr) scr->Close();
    return relay.error();
  }
  if (showNotices)
    notices.showToast("connected", spec.Technician.empty() ? std::string(connectedAlone) : spec.Technician + connectedBy);

  // A child context: ending the session leaves `ctx` usable for the closing notices.
  auto [sessionCtx, endSession] = withCancel(ctx);
  Error result;
  {
    std::unique_ptr<directLink> direct = !tools && parts.makeDirect ? parts.makeDirect() : nullptr;
    // The session works on the relay and the screen by reference, so this inner scope destroys it
    // before either is closed below.
    remoteSession session(sessionCtx, **relay, scr.get(), std::move(direct), notices, showNotices,
                          std::move(parts.files), std::move(parts.tools));
    if (!tools) {
      capsMsg caps;
      caps.video = parts.videoCodecs ? parts.videoCodecs() : std::vector<std::string>{"h264"};
      (void)session.relayWrite({.binary = false, .data = json::encode(caps)});
    }

    TaskGroup reading(sessionCtx);
    // Ends when a read fails or `dispatch` returns true for a text message; binary messages never
    // end it. The cancel then releases the caller from its wait or screen loop.
    reading.start("relay reader", [&session, &relay, cancel = &endSession](const Context& c) {
      for (;;) {
        auto m = (*relay)->read(c);
        if (!m) break;
        if (m->binary) session.dispatchBinary(m->data);
        else if (session.dispatch(m->data, false)) break;
      }
      cancel->cancel();
    });

    if (tools) {
      sessionCtx.wait();
    } else {
      result = endErr(sessionCtx, parts.screenLoop ? parts.screenLoop(session) : screenLoop(session));
    }

    // The end, in the reverse order of the start.
    session.close();
    // Needed when the screen loop ended first: the reader may still be blocked in a read on this
    // context, and must be told to end before `stop` waits for it.
    endSession.cancel();
    reading.stop(std::chrono::seconds(5));
    if (showNotices) {
      // The notices below wait on `ctx`, because the session's own context is already cancelled
      // here.
      if (session.endedByViewer) {
        notices.showToast("disconnecting", disconnecting);
        (void)sleepFor(ctx, endedNoticeGap);
        notices.showToast("ended", sessionEnded);
      } else {
        notices.showToast("lost", connectionLost);
      }
      notices.waitToast(ctx);
    }
    // Independent of `showNotices`, so a quiet session also takes its badge down.
    if (session.recording) notices.showRecordingBadge(false);
  }
  (*relay)->close();
  if (scr) scr->Close();
  return result;
}

// The screen opener keeps a reference to `clock`, which must outlive the returned parts.
// `makeDirect` and `screenLoop` stay unset, so `runSession` goes without a direct link and uses
// the real loop.
SessionParts realSessionParts(Clock& clock) {
  SessionParts parts;
  parts.openScreen = [&clock] { return openScreen(clock); };
  parts.videoCodecs = [] {
    return hevcAvailable() ? std::vector<std::string>{"h264", "h265"} : std::vector<std::string>{"h264"};
  };
  parts.dial = [](const Context& ctx, const std::string& url,
                  const std::string& ticket) -> Result<std::unique_ptr<MessageChannel>> {
    WebSocketOptions opt;
    opt.headers = {{"Authorization", "Bearer " + ticket}, {"User-Agent", "VellmorAgent/" VELLMOR_VERSION}};
    opt.dialTimeout = sessionLimits::dialTimeout;
    opt.readLimit = sessionLimits::readLimit;
    auto ws = WebSocket::dial(ctx, url, opt);
    if (!ws) return fail(ws.error());
    return std::unique_ptr<MessageChannel>(std::move(*ws));
  };
  parts.notices = std::make_shared<loggedNotices>();
  return parts;
}

Error runHelper(const Context& ctx, const helperSpec& spec) { return runSession(ctx, spec, realSessionParts(ctx.clock())); }

}  // namespace vlm
