#include "agent/services/macui.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "agent/base/gui_session.h"
#include "agent/lib/self.h"
#include "agent/update/helperapp.h"

namespace vlm {

namespace {

using namespace std::chrono_literals;

constexpr auto toastWaitLimit = 9s;
constexpr auto lockLimit = 10s;


// A started dialog process and the moment it ended.
struct Running {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  // Ends the wait on the process, which kills it; the wait kills before it reaps, so the kill can
  // never reach a later process with the same pid.
  Canceler stop;
};

// The remembered dialog processes, guarded by one mutex.
struct Dialogs {
  std::mutex mu;
  std::shared_ptr<Running> toast;
};
Dialogs& dialogs() {
  static Dialogs d;
  return d;
}

// Starts `spec` and waits for it on a task of `tasks`; the record tells when it ended.
std::shared_ptr<Running> startWatched(TaskGroup& tasks, const ProcessSpec& spec) {
  auto proc = Process::start(spec);
  if (!proc) return nullptr;
  auto running = std::make_shared<Running>();
  // The wait ends when the group stops or when the dialog is dismissed (stop), and ending it kills.
  auto [watch, stop] = withCancel(tasks.context());
  running->stop = std::move(stop);
  auto p = std::make_shared<Process>(std::move(*proc));
  auto ended = [running] {
    std::lock_guard lock(running->mu);
    running->ended = true;
    running->cv.notify_all();
  };
  bool started = tasks.start("dialog", [p, ended, watch](const Context&) {
    (void)p->wait(watch);
    ended();
  });
  if (!started) {
    // The group is stopping: the dialog goes with it (the Process kills and reaps it).
    p.reset();
    ended();
  }
  return running;
}

void kill(const std::shared_ptr<Running>& r) {
  if (!r) return;
  r->stop.cancel();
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
