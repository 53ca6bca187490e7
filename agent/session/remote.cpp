#include "agent/session/remote.h"

#include <tuple>

#include "agent/base/log.h"
#include "agent/inventory/system_info.h"
#include "agent/lib/json.h"
#include "agent/lib/websocket.h"
#include "agent/services/macui.h"
#include "agent/services/remote_audio.h"
#include "agent/session/answers.h"
#include "agent/session/mac_pasteboard.h"
#include "agent/session/direct_service.h"
#include "agent/session/mac_screen.h"
#include "agent/session/screen_loop.h"
#include "agent/session/video.h"
#include "agent/session/webrtc/webrtc_link.h"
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
  int direct = 0;
  std::string version = VELLMOR_VERSION;
  int power = 1;
  std::string safe_mode;  // this system never runs in a safe mode
  int sound = 0;
  int voice = 0;
  std::vector<std::string> video;
  int clip = 0;
  int ann = 0;
  int print = 0;
  int winsess = 0;
  int track = 0;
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

// The announcement: the levels of the parts this session has; a part not built here stays at 0.
capsMsg capsOf(const capsLevels& l, std::vector<std::string> video) {
  capsMsg c;
  c.direct = l.direct;
  c.track = l.track;
  c.sound = l.sound;
  c.voice = l.voice;
  c.clip = l.clip;
  c.ann = l.ann;
  c.print = l.print;
  c.video = std::move(video);
  return c;
}

// The person's notices and the recording badge, shown by dialog processes in their session (the
// session process runs there already); each notice is logged too. The processes are reaped on the
// object's own tasks, and a dialog still showing when it goes is ended with it.
class dialogNotices final : public sessionNotices {
 public:
  explicit dialogNotices(Clock& clock) : dialogs_(Context::root(clock)) {}
  void showToast(std::string_view kind, std::string_view text) override {
    logf("notice ({}): {}", kind, text);
    vlm::showToast(dialogs_, places_, uiFrom::session, std::string(kind), std::string(text));
  }
  void waitToast(const Context&) override { vlm::waitToast(); }
  void showRecordingBadge(bool on) override {
    logf("recording badge {}", on ? "shown" : "removed");
    vlm::showRecordingBadge(dialogs_, places_, uiFrom::session, on);
  }

 private:
  GuiSessionPlaces places_;
  TaskGroup dialogs_;
};

// The file server asks the screen source which folder lies under a drop, when the source can tell.
fileServerParts withDropLookup(fileServerParts parts, const std::shared_ptr<screen>& scr) {
  if (!parts.dropdir)
    if (auto drop = std::dynamic_pointer_cast<dropScreen>(scr))
      parts.dropdir = [drop](double x, double y) -> std::optional<dropSpot> { return drop->FolderAt(x, y); };
  return parts;
}

// The area the drawing layer covers: the screen source's shared display, when it tells.
std::function<std::optional<annBox>()> annAreaOf(const std::shared_ptr<screen>& scr) {
  auto source = std::dynamic_pointer_cast<annAreaScreen>(scr);
  if (!source) return {};
  return [source]() -> std::optional<annBox> {
    annRect r = source->annArea();
    if (!r.ok) return std::nullopt;
    return annBox{r.x, r.y, r.w, r.h};
  };
}

// The drawing layers of a session: `given`, else `mac-ui overlay` processes in the person's session.
annOpener drawingLayers(const Context& ctx, annOpener given) {
  if (given) return given;
  return openAnnLayer(ctx, [](const std::vector<std::string>& args) { return uiCmd({}, args, uiFrom::session); });
}

// Reads the relay until it fails or the viewer ends the session; either way the session ends.
void readRelay(const Context& c, const std::shared_ptr<remoteSession>& session, const std::shared_ptr<MessageChannel>& relay,
               const std::shared_ptr<Canceler>& endSession) {
  for (;;) {
    auto m = relay->read(c);
    if (!m) break;
    if (m->binary) session->dispatchBinary(m->data, msgFrom::relay);
    else if (session->dispatch(m->data, msgFrom::relay)) break;
  }
  endSession->cancel();
}

}  // namespace

std::string wsURL(std::string_view server, std::string_view session) {
  std::string url(server);
  if (url.starts_with("http")) url.replace(0, 4, "ws");
  url += "/api/agent/remote?session=";
  url += session;
  return url;
}

Error runSession(const Context& ctx, const helperSpec& spec, SessionParts parts) {
  const bool tools = spec.Mode == "tools";
  std::shared_ptr<screen> scr;
  if (!tools) {
    auto opened = parts.openScreen ? parts.openScreen() : fail("this Mac shows no display");
    if (!opened) return opened.error();
    scr = std::move(*opened);
  }
  std::shared_ptr<sessionNotices> notices = parts.notices ? parts.notices : std::make_shared<dialogNotices>(ctx.clock());
  const bool showNotices = !tools && !spec.Quiet;

  auto dialled = parts.dial(ctx, wsURL(spec.Server, spec.Session), spec.Ticket);
  if (!dialled) {
    if (showNotices) {
      notices->showToast("failed", couldNotConnect);
      notices->waitToast(ctx);
    }
    if (scr) scr->Close();
    return dialled.error();
  }
  std::shared_ptr<MessageChannel> relay = std::move(*dialled);
  if (showNotices)
    notices->showToast("connected", spec.Technician.empty() ? std::string(connectedAlone) : spec.Technician + connectedBy);

  auto [sessionCtx, cancelSession] = withCancel(ctx);
  // Shared with the reading task, which may outlive this call when it does not stop in time.
  auto endSession = std::make_shared<Canceler>(std::move(cancelSession));
  Error result;
  {
    std::shared_ptr<directLink> direct;
    if (!tools && parts.makeDirect) direct = parts.makeDirect(sessionCtx);
    auto session = std::make_shared<remoteSession>(sessionCtx, relay, scr, direct, notices, showNotices);

    // The services, in the order of the start; the end closes them the other way round.
    std::shared_ptr<sessionOutput> out = session->sender();
    if (scr) session->add(std::make_shared<annSession>(annAreaOf(scr), drawingLayers(sessionCtx, std::move(parts.drawing))));
    auto clip = std::make_shared<clipSession>(sessionCtx, !tools && parts.clipboard ? parts.clipboard() : nullptr, out);
    session->add(clip);
    if (parts.sys && !parts.files.volumes)
      parts.files.volumes = [sys = parts.sys] { return disks(*sys); };
    session->add(fileServer::make(fileServer::outputFor(out), session->workers(), withDropLookup(std::move(parts.files), scr)));
    if (!parts.tools.sys) parts.tools.sys = parts.sys;
    if (parts.tools.sys) session->add(toolServer::make(toolServer::outputFor(out), session->workers(), std::move(parts.tools)));
    session->add(std::make_shared<sessionAnswers>(out, session->workers()));
    if (scr) session->add(printSession::make(printSession::outputFor(out), session->workers(), std::move(parts.printing)));
    if (direct) {
      std::weak_ptr<remoteSession> ws = session;
      session->add(directService::make(sessionCtx, direct, out, session->workers(),
                                       {.text = [ws](std::string_view m) {
                                          if (auto s = ws.lock()) (void)s->dispatch(m, msgFrom::direct);
                                        },
                                        .binary = [ws](std::string_view m) {
                                          if (auto s = ws.lock()) s->dispatchBinary(m, msgFrom::direct);
                                        }}));
    }
    if (!tools) {
      auto dialogs = parts.callBoxes ? parts.callBoxes(session->context()) : noCallDialogs();
      session->add(sessionAudio::make(session->context(), out, std::move(dialogs)));
    }
    session->start();

    if (!tools) {
      std::vector<std::string> codecs = parts.videoCodecs ? parts.videoCodecs() : std::vector<std::string>{"h264"};
      (void)session->relayWrite({.binary = false, .data = json::encode(capsOf(session->announced(), std::move(codecs)))});
    }

    TaskGroup reading(sessionCtx);
    reading.start("relay reader", [session, relay, endSession](const Context& c) { readRelay(c, session, relay, endSession); });
    clip->startWatching();

    if (tools) {
      sessionCtx.wait();
    } else if (parts.screenLoop) {
      result = endErr(sessionCtx, parts.screenLoop(*session));
    } else {
      result = endErr(sessionCtx, screenLoop(*session, parts.encoders));
    }

    // The end, in the reverse order of the start.
    session->close();
    endSession->cancel();
    reading.stop(sessionLimits::stopWait);
    if (showNotices) {
      if (session->endedByViewer) {
        notices->showToast("disconnecting", disconnecting);
        (void)sleepFor(ctx, endedNoticeGap);
        notices->showToast("ended", sessionEnded);
      } else {
        notices->showToast("lost", connectionLost);
      }
      notices->waitToast(ctx);
    }
    if (session->recording) notices->showRecordingBadge(false);
  }
  relay->close();
  if (scr) scr->Close();
  return result;
}

SessionParts realSessionParts(Clock& clock) {
  SessionParts parts;
  parts.openScreen = [&clock] { return openScreen(clock); };
  parts.videoCodecs = [] {
    return hevcAvailable() ? std::vector<std::string>{"h264", "h265"} : std::vector<std::string>{"h264"};
  };
  parts.encoders = [&clock](int w, int h, int kbps, int fps, const std::string& codec) {
    return newVideoEncoder(w, h, kbps, fps, codec, clock);
  };
  parts.dial = [](const Context& ctx, const std::string& url,
                  const std::string& ticket) -> Result<std::unique_ptr<MessageChannel>> {
    WebSocketOptions opt;
    opt.headers = {{"Authorization", "Bearer " + ticket}, {"User-Agent", "VellmorAgent/" VELLMOR_VERSION}};
    opt.dialTimeout = sessionLimits::dialTimeout;
    opt.readLimit = sessionLimits::readLimit;
    opt.sendBudget = sessionLimits::relayBudget;
    opt.sendLowWater = sessionLimits::relayLowWater;
    // A relay that vanishes without closing is noticed: pinged, and given up after two silent rounds.
    opt.pingInterval = sessionLimits::relayPing;
    opt.idleTimeout = sessionLimits::relaySilence;
    auto ws = WebSocket::dial(ctx, url, opt);
    if (!ws) return fail(ws.error());
    return std::unique_ptr<MessageChannel>(std::move(*ws));
  };
  parts.makeDirect = [](const Context& session) { return makeWebrtcLink(session); };
  parts.notices = std::make_shared<dialogNotices>(clock);
  parts.callBoxes = [](const Context& ctx) { return sessionCallDialogs(ctx); };
  parts.sys = &systemInfo();
  parts.clipboard = systemPasteboard;
  return parts;
}

Error runHelper(const Context& ctx, const helperSpec& spec) { return runSession(ctx, spec, realSessionParts(ctx.clock())); }

}  // namespace vlm
