// The support-mode engine: the reconnect loop, one connection to the server's support WebSocket,
// its messages, and the session that runs in this process.
#include "agent/sos/sos.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cctype>

#include "agent/base/client.h"
#include "agent/base/patterns.h"
#include "agent/inventory/collect.h"
#include "agent/lib/json.h"
#include "agent/lib/self.h"
#include "agent/lib/tasks.h"
#include "agent/lib/websocket.h"
#include "agent/session/remote.h"
#include "build_settings.h"

namespace vlm {

namespace {

constexpr const char* connecting = "Connecting to Vellmor…";
constexpr const char* noConnection =
    "No connection to Vellmor. Check the internet; trying again… (or call " VELLMOR_SUPPORT_PHONE ")";
constexpr const char* readCode =
    "Read this code to your Vellmor technician. Keep this window open during your support session.";
constexpr const char* toldReady = "Your technician has been told you are ready. Keep this window open.";
constexpr const char* connectedNow = " from Vellmor is connected and can see and control this computer.";
constexpr const char* connectedAgain = " from Vellmor is connected again, now with administrator rights.";
constexpr const char* sessionEnded =
    "The session has ended. You can close this window, or keep it open if your technician will connect again.";
constexpr const char* anotherQuestion = "Another question is open on the computer.";

struct helloMsg {
  std::string type = "hello";
  std::string name, user;
  std::string os = "darwin";
  std::string version = VELLMOR_VERSION;
  bool admin = false;
};
constexpr auto jsonFields(const helloMsg*) {
  using json::field;
  return std::tuple{field("type", &helloMsg::type), field("name", &helloMsg::name), field("user", &helloMsg::user),
                    field("os", &helloMsg::os), field("version", &helloMsg::version), field("admin", &helloMsg::admin)};
}

struct answerMsg {
  std::string type = "answer";
  bool allow = false;
};
constexpr auto jsonFields(const answerMsg*) {
  return std::tuple{json::field("type", &answerMsg::type), json::field("allow", &answerMsg::allow)};
}

struct elevateResult {
  std::string type = "elevate_result";
  bool ok = false;
  std::string why, said;
};
constexpr auto jsonFields(const elevateResult*) {
  using json::field;
  return std::tuple{field("type", &elevateResult::type), field("ok", &elevateResult::ok),
                    field("why", &elevateResult::why), field("said", &elevateResult::said, json::omitEmpty)};
}

struct installResult {
  std::string type = "install_result";
  std::string stage, said;
};
constexpr auto jsonFields(const installResult*) {
  using json::field;
  return std::tuple{field("type", &installResult::type), field("stage", &installResult::stage),
                    field("said", &installResult::said, json::omitEmpty)};
}

// A query value with everything but unreserved characters percent-escaped.
std::string queryEscape(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// One connection's send operation. Tasks that outlive the connection (an open question) keep it and
// write to a dead connection unseen.
class sosSender {
 public:
  sosSender(std::shared_ptr<WebSocket> ws, Context root) : ws_(std::move(ws)), root_(std::move(root)) {}
  template <class T>
  void send(const T& msg) const {
    // Write errors show on the read side, which notices a dead connection.
    (void)ws_->writeText(root_, json::encode(msg), sosTiming::writeLimit);
  }

 private:
  std::shared_ptr<WebSocket> ws_;
  Context root_;
};

// The state of one run, shared by all its tasks.
class sosRun : public std::enable_shared_from_this<sosRun> {
 public:
  sosRun(const Context& root, Canceler endRun, std::string server, sosOpts opt, sosParts parts)
      : root_(root), endRun_(std::move(endRun)), server_(std::move(server)), resume_(opt.Resume),
        opt_(opt), parts_(std::move(parts)), ui_(*parts_.ui), tasks_(root) {}

  void run() {
    auto self = shared_from_this();
    // The end of the interface's input ends the whole run.
    tasks_.start("sos input", [self](const Context& c) {
      if (waitFirst(c, {&self->ui_.Done()}).kind == Woken::source) self->endRun_.cancel();
    });
    if (parts_.admin) ui_.Elevated(true, !opt_.Staged);

    Clock::duration wait = sosTiming::firstWait;
    while (!root_.done()) {
      ui_.Status(connecting);
      Error err = line();
      if (root_.done() || handedOver_) break;
      ui_.Code("", false);
      if (err) ui_.Status(noConnection);
      (void)sleepFor(root_, wait);
      if (wait < sosTiming::doubleBelow) wait *= 2;
    }
    // This build leaves its program file where it is, whatever the rule says.
    (void)sosDeleteOK(parts_.self, "", opt_.Keep || ui_.Keep(), opt_.Staged);
    endRun_.cancel();
    ui_.close();
    tasks_.stop(sosTiming::stopLimit);
  }

 private:
  std::string path() {
    std::string p = "/api/sos/ws";
    if (!resume_.empty()) p += "?r=" + queryEscape(resume_);
    else if (!parts_.invite.empty()) p += "?k=" + queryEscape(parts_.invite);
    resume_.clear();  // only the first attempt resumes; the later ones use the invite
    return p;
  }

  Error line() {
    std::string_view rest = server_;
    if (rest.starts_with("http")) rest.remove_prefix(4);
    std::string url = "ws" + std::string(rest) + path();
    WebSocketOptions o;
    o.headers = {{"User-Agent", "VellmorSOS/" VELLMOR_VERSION}};
    o.dialTimeout = sosTiming::dialLimit;
    auto dialed = WebSocket::dial(root_, url, o);
    if (!dialed) return dialed.error();
    std::shared_ptr<WebSocket> ws = std::move(*dialed);
    sosSender out(ws, root_);
    out.send(helloMsg{.name = parts_.host, .user = parts_.who, .admin = parts_.admin});

    auto [readCtx, endRead] = withCancel(root_);
    for (;;) {
      auto m = ws->read(readCtx);
      if (!m) {
        endRead.cancel();
        ws->close();
        return m.error();
      }
      if (auto msg = parseSOS(m->data)) act(readCtx, *msg, out);
    }
  }

  void act(const Context& readCtx, const sosMsg& m, const sosSender& out) {
    auto self = shared_from_this();
    if (m.type == "code") {
      ui_.Code(m.shown, m.invited);
      if (m.elevated) ui_.Elevated(true, !opt_.Staged);
      ui_.Status(m.invited ? toldReady : readCode);
    } else if (m.type == "ask") {
      tasks_.start("sos ask", [self, m, out](const Context&) {
        out.send(answerMsg{.allow = self->ui_.Ask({m.technician, m.verified, m.phone})});
      });
    } else if (m.type == "remote_start") {
      if (busy_.exchange(true)) return;  // one session at a time; this one is ignored
      if (!tasks_.start("sos session", [self, m, readCtx](const Context&) { self->session(readCtx, m); }))
        busy_ = false;
    } else if (m.type == "elevate") {
      tasks_.start("sos elevate", [self, m, out](const Context&) { self->elevate(m, out); });
    } else if (m.type == "install") {
      tasks_.start("sos install", [self, m, out, readCtx](const Context&) { self->install(readCtx, m, out); });
    } else if (m.type == "handover") {
      // Another program takes over from here: the run ends at once, a session with it.
      handedOver_ = true;
      (void)sosDeleteOK(parts_.self, "", ui_.Keep(), false);
      endRun_.cancel();
    }
  }

  void session(const Context& readCtx, const sosMsg& m) {
    auto [sessionCtx, endSession] = withCancel(readCtx);
    {
      TaskGroup watch(sessionCtx);
      // The person's end request, also one made before this session began.
      watch.start("sos end watch", [this, &endSession](const Context& c) {
        if (waitFirst(c, {&ui_.Ended()}).kind == Woken::source) endSession.cancel();
      });
      ui_.Session(true, m.technician);
      ui_.Status(m.technician + (m.resumed ? connectedAgain : connectedNow));
      helperSpec spec{.Server = server_, .Session = m.session, .Ticket = m.ticket, .Mode = "", .Technician = "", .Quiet = true};
      (void)parts_.runSession(sessionCtx, spec);
      ui_.Session(false, "");
      if (!handedOver_) ui_.Status(sessionEnded);
      endSession.cancel();
    }
    busy_ = false;
  }

  void elevate(const sosMsg& m, const sosSender& out) {
    if (asking_.exchange(true)) {
      out.send(elevateResult{.why = "failed", .said = anotherQuestion});
      return;
    }
    std::string text = m.technician +
                       " from Vellmor asks for administrator rights on this computer, to change settings or install "
                       "something you need.\n\n" +
                       "If you say Yes, Windows asks you next (\"Do you want to allow this app to make changes?\"). This "
                       "program then starts again with those rights and the session carries on. They end when you close "
                       "this window.\n\n" +
                       sosNever + "\n\nAllow administrator rights?";
    elevateResult result{.why = "declined", .said = ""};
    if (ui_.Confirm("Administrator rights", text)) {
      ui_.Status("Windows is asking for administrator rights…");
      ui_.Status("Windows could not start the program again. The session goes on as before.");
      result = {.why = "failed", .said = "administrator rights from the support program are for Windows only"};
    }
    // Free before the answer goes out, so that a server that asks again on the answer is not
    // told that a question is still open.
    asking_ = false;
    out.send(result);
  }

  void install(const Context& readCtx, const sosMsg& m, const sosSender& out) {
    if (asking_.exchange(true)) {
      out.send(installResult{.stage = "failed", .said = anotherQuestion});
      return;
    }
    installResult result{.stage = "declined", .said = ""};
    if (ui_.Confirm("Install the Vellmor agent", installText(m.technician, m.client))) {
      ui_.Status("Downloading the Vellmor agent…");
      auto file = parts_.download(readCtx, server_, m.token);
      if (!file) {
        ui_.Status("The agent could not be downloaded. The session goes on.");
        result = {.stage = "failed", .said = "download: " + file.error().message()};
      } else {
        ui_.Status("Installing the Vellmor agent. Windows asks for administrator rights…");
        ui_.Status("The agent could not be installed. Your technician has been told.");
        result = {.stage = "failed", .said = "installing from the support program is for Windows only"};
        ::unlink(file->c_str());
      }
    }
    asking_ = false;  // before the answer, as with administrator rights
    out.send(result);
  }

  Context root_;
  Canceler endRun_;
  const std::string server_;
  std::string resume_;  // read and cleared by the main task only
  const sosOpts opt_;
  sosParts parts_;
  sosUI& ui_;
  std::atomic<bool> handedOver_{false};
  std::atomic<bool> busy_{false};    // a session runs
  std::atomic<bool> asking_{false};  // an administrator-rights or install question is open
  TaskGroup tasks_;                  // last: its tasks use everything above
};

std::string loginName() {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) != 0 || !found) return {};
  std::string name = found->pw_name;
  if (auto slash = name.rfind('\\'); slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

}  // namespace

sosParts realSOSParts() {
  sosParts p;
  p.ui = newSOSUI();
  p.invite = sosInvite();
  p.host = computerName();
  p.who = loginName();
  p.admin = ::geteuid() == 0;
  p.self = ownPath().empty() ? startWord() : ownPath();
  p.runSession = [](const Context& ctx, const helperSpec& spec) { return runHelper(ctx, spec); };
  p.download = sosDownloadInstaller;
  return p;
}

Error runSOSWith(const Context& ctx, const std::string& server, const sosOpts& opt, sosParts parts) {
  auto checked = checkServer(server);
  if (!checked) return checked.error();
  auto [root, endRun] = withCancel(ctx);
  auto run = std::make_shared<sosRun>(root, std::move(endRun), *checked, opt, std::move(parts));
  run->run();
  return {};
}

Error runSOS(const std::string& server, const std::string& resume, bool keep, bool staged) {
  // The address is checked before anything is shown.
  auto checked = checkServer(server);
  if (!checked) return checked.error();
  return runSOSWith(Context::background(), *checked, {.Resume = resume, .Keep = keep, .Staged = staged}, realSOSParts());
}

}  // namespace vlm
