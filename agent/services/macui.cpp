#include "agent/services/macui.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "agent/base/gui_session.h"
#include "agent/lib/self.h"
#include "agent/lib/text.h"
#include "agent/update/helperapp.h"

namespace vlm {

namespace {

using namespace std::chrono_literals;

constexpr auto toastWaitLimit = 9s;
constexpr auto lockLimit = 10s;
constexpr std::size_t answerLimit = 256;  // bytes of a dialog's answer line that are read

// A started dialog process and the moment it ended.
struct Running {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  // Ends the wait on the process, which kills it; the wait kills before it reaps, so the kill can
  // never reach a later process with the same pid.
  Canceler stop;

  void markEnded() {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }
};

// The remembered dialog processes, guarded by one mutex.
struct Dialogs {
  std::mutex mu;
  std::shared_ptr<Running> toast, badge, ask, onCall;
};
Dialogs& dialogs() {
  static Dialogs d;
  return d;
}

void kill(const std::shared_ptr<Running>& r) {
  if (r) r->stop.cancel();
}

// One line of the dialog's answer: up to the first line break or the end of its output. The read
// ends when the dialog ends, however it ends.
std::string readAnswer(Fd& out) {
  std::string line;
  char buf[64];
  while (line.size() < answerLimit) {
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
    if (line.find('\n') != std::string::npos) break;
  }
  return std::string(trimSpace(line.substr(0, line.find('\n'))));
}

// Reads the dialog's answer and waits for its end; cancelling `watch` kills it on the way.
std::string answerOf(Process& p, const Context& watch) {
  std::string line;
  {
    OnDone killer = watch.onDone([&p] { (void)p.kill(SIGKILL); });
    line = readAnswer(p.stdoutPipe());
  }  // no kill comes after this, so the one below cannot reach a reused pid
  (void)p.wait(watch);
  return line;
}

// Starts `spec` and waits for it on a task of `tasks`; the record tells when it ended.
std::shared_ptr<Running> startWatched(TaskGroup& tasks, ProcessSpec spec) {
  spec.out = Stdio::null;
  auto proc = Process::start(spec);
  if (!proc) return nullptr;
  auto running = std::make_shared<Running>();
  // The wait ends when the group stops or when the dialog is dismissed (stop), and ending it kills.
  auto [watch, stop] = withCancel(tasks.context());
  running->stop = std::move(stop);
  auto p = std::make_shared<Process>(std::move(*proc));
  bool started = tasks.start("dialog", [p, running, watch](const Context&) {
    (void)p->wait(watch);
    running->markEnded();
  });
  if (!started) {
    // The group is stopping: the dialog goes with it (the Process kills and reaps it).
    p.reset();
    running->markEnded();
  }
  return running;
}

}  // namespace

std::string uiProgram() {
  // The copy inside the helper app is what the person's permissions name.
  std::string app = helperAppExe();
  return app.empty() ? ownPath() : app;
}

ProcessSpec uiCmd(const GuiSessionPlaces& places, const std::vector<std::string>& args, uiFrom from) {
  std::vector<std::string> all{"mac-ui"};
  all.insert(all.end(), args.begin(), args.end());
  if (::geteuid() == 0 && from == uiFrom::service) {
    if (int uid = consoleUID(places); uid > 0) return asUser(places, uid, uiProgram(), all);
  }
  ProcessSpec spec;
  spec.program = uiProgram();
  spec.args = std::move(all);
  spec.out = Stdio::null;
  return spec;
}

void stopCmd(Process* process) {
  if (process && !process->exited() && process->pid() > 0) (void)process->kill(SIGKILL);
}

bool startDetached(TaskGroup& tasks, const ProcessSpec& spec) { return startWatched(tasks, spec) != nullptr; }

void showToast(TaskGroup& tasks, const GuiSessionPlaces& places, uiFrom from, const std::string& kind,
               const std::string& text) {
  Dialogs& d = dialogs();
  std::lock_guard lock(d.mu);
  kill(d.toast);
  if (auto started = startWatched(tasks, uiCmd(places, {"toast", kind, text}, from))) d.toast = std::move(started);
}

void waitToast() {
  std::shared_ptr<Running> toast;
  {
    Dialogs& d = dialogs();
    std::lock_guard lock(d.mu);
    toast = d.toast;
  }
  if (!toast) return;
  std::unique_lock lock(toast->mu);
  toast->cv.wait_for(lock, toastWaitLimit, [&] { return toast->ended; });
}

void showRecordingBadge(TaskGroup& tasks, const GuiSessionPlaces& places, uiFrom from, bool on) {
  Dialogs& d = dialogs();
  std::lock_guard lock(d.mu);
  if (!on) {
    kill(d.badge);
    d.badge.reset();
    return;
  }
  if (d.badge) return;
  d.badge = startWatched(tasks, uiCmd(places, {"badge"}, from));
}

std::string askCall(const Context& ctx, const GuiSessionPlaces& places, uiFrom from, const std::string& who) {
  ProcessSpec spec = uiCmd(places, {"ask", who.empty() ? std::string("Your technician") : who}, from);
  spec.out = Stdio::pipe;
  auto running = std::make_shared<Running>();
  auto [watch, stop] = withCancel(ctx);
  running->stop = std::move(stop);
  Dialogs& d = dialogs();
  std::optional<Process> proc;
  {
    std::lock_guard lock(d.mu);
    auto started = Process::start(spec);
    if (!started) return "decline";
    proc.emplace(std::move(*started));
    d.ask = running;
  }
  std::string answer = answerOf(*proc, watch);
  running->markEnded();
  {
    std::lock_guard lock(d.mu);
    if (d.ask == running) d.ask.reset();
  }
  if (answer == "accept" || answer == "timeout") return answer;
  return "decline";
}

std::function<void()> showOnCall(TaskGroup& tasks, const GuiSessionPlaces& places, uiFrom from,
                                 const std::string& who, std::function<void()> onHangUp) {
  ProcessSpec spec = uiCmd(places, {"oncall", who}, from);
  spec.out = Stdio::pipe;
  auto running = std::make_shared<Running>();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto [watch, stop] = withCancel(tasks.context());
  running->stop = std::move(stop);
  Dialogs& d = dialogs();
  {
    std::lock_guard lock(d.mu);
    auto started = Process::start(spec);
    if (!started) return [] {};
    auto p = std::make_shared<Process>(std::move(*started));
    bool watching = tasks.start("on-call box", [p, running, closed, watch, onHangUp = std::move(onHangUp)](const Context&) {
      std::string answer = answerOf(*p, watch);
      running->markEnded();
      if (!closed->load() && answer == "hangup" && onHangUp) onHangUp();
    });
    if (!watching) return [] {};  // the group is stopping: the box went with p
    d.onCall = running;
  }
  return [running, closed] {
    if (!closed->exchange(true)) running->stop.cancel();
  };
}

void endCallBoxes() {
  Dialogs& d = dialogs();
  std::lock_guard lock(d.mu);
  kill(d.ask);
  kill(d.onCall);
  d.ask.reset();
  d.onCall.reset();
}

Error lockScreen(const Context& ctx, const GuiSessionPlaces& places) {
  ProcessSpec spec = uiCmd(places, {"lock"}, uiFrom::service);
  spec.out = Stdio::null;
  auto proc = Process::start(spec);
  if (!proc) return proc.error();
  auto [limited, cancel] = withTimeout(ctx, lockLimit);
  auto status = proc->wait(limited);
  if (!status) return status.error();
  return exitError(*status);
}

}  // namespace vlm
