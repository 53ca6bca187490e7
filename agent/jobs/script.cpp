#include "agent/jobs/script.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "agent/jobs/events.h"
#include "agent/jobs/intake.h"
#include "agent/jobs/output.h"
#include "agent/lib/crypto.h"
#include "agent/lib/file.h"
#include "agent/lib/process.h"
#include "agent/lib/text.h"


namespace vlm {

using namespace std::chrono_literals;

namespace {

// How long the output may take to close once the run's context has ended and its group is killed.
constexpr auto outputGrace = 5s;

// The running scripts by run-target ID, each with the cancel of its run.
struct RunningScripts {
  struct Entry {
    std::uint64_t id;
    std::function<void()> cancel;
  };
  std::mutex mu;
  std::map<std::string, Entry, std::less<>> runs;
  std::uint64_t next = 0;

  std::uint64_t add(const std::string& target, std::function<void()> cancel) {
    std::lock_guard lock(mu);
    std::uint64_t id = ++next;
    runs[target] = {id, std::move(cancel)};
    return id;
  }
  void remove(const std::string& target, std::uint64_t id) {
    std::lock_guard lock(mu);
    auto it = runs.find(target);
    if (it != runs.end() && it->second.id == id) runs.erase(it);
  }
  bool cancel(std::string_view target) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      auto it = runs.find(target);
      if (it == runs.end()) return false;
      fn = it->second.cancel;
    }
    fn();
    return true;
  }
};

RunningScripts& running() {
  static RunningScripts r;
  return r;
}

std::mutex folderBaseMu;
std::string folderBase;  // empty: the system's temporary folder

// A new private folder (mode 0700) in the system's temporary folder; empty on failure.
std::string makeTempDir() {
  std::filesystem::path base;
  {
    std::lock_guard lock(folderBaseMu);
    base = folderBase;
  }
  std::error_code ec;
  if (base.empty()) base = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  std::string tmpl = (base / "vellmor-script-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

bool writeScript(const std::string& path, std::string_view body) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return false;
  bool ok = !writeAll(fd, body);
  return ::close(fd) == 0 && ok;
}

void removeAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The service's environment followed by one VLM_ variable per input. The inputs reach the script
// only as values: never as part of a command line or of the script text.
std::vector<std::string> scriptEnvironment(const std::map<std::string, std::string>& inputs) {
  std::vector<std::string> vars;
  std::set<std::string, std::less<>> names;
  for (const auto& [key, value] : inputs) {
    // A key with "=" or NUL cannot be a variable name; it would set some other variable.
    if (key.find('=') != std::string::npos || key.find('\0') != std::string::npos) continue;
    std::string name = "VLM_" + toUpper(key);
    names.insert(name);
    vars.push_back(name + "=" + value);
  }
  // A variable of the service with an input's name gives way to the input.
  std::vector<std::string> env = environment([&](std::string_view name) { return names.contains(name); });
  env.insert(env.end(), vars.begin(), vars.end());
  return env;
}

Event scriptEventFor(const ScriptCommand& c, std::string_view name) {
  Event e(name);
  e.setText("command_id", c.command_id).setText("run_target_id", c.run_target_id);
  return e;
}

}  // namespace

void setScriptFolderBase(std::string base) {
  std::lock_guard lock(folderBaseMu);
  folderBase = std::move(base);
}

void runScript(const Context& ctx, const Config& config, const ScriptCommand& c) {
  runScript(ctx, config, c, interpreter(c.language));
}

void runScript(const Context& ctx, const Config& config, const ScriptCommand& c, const Result<Interpreter>& interp) {
  auto failed = [&](std::string_view why) {
    scriptEvent(ctx, config,
                scriptEventFor(c, "result").setText("outcome", "failed").setText("error", why).keep(c.command_id, c.expires_at_utc));
  };
  scriptEvent(ctx, config, scriptEventFor(c, "accepted"));
  auto body = base64Decode(c.code);

  std::string dir = makeTempDir();
  if (dir.empty()) return failed("could not prepare the script file");
  std::string file = dir + "/script" + (interp ? interp->extension : std::string(".sh"));
  if (!body || !writeScript(file, *body)) {
    removeAll(dir);
    return failed("could not write the script file");
  }
  if (!interp) {
    removeAll(dir);
    return failed(interp.error().message());
  }

  // The run's time counts from the moment its time limit does, so that a run that timed out never
  // reports less than its limit.
  auto startedAt = std::chrono::steady_clock::now();
  auto [runCtx, cancelRun] = withTimeout(ctx, std::chrono::seconds(c.timeout_seconds));
  auto canceler = std::make_shared<Canceler>(std::move(cancelRun));
  std::uint64_t entry = running().add(c.run_target_id, [canceler] { canceler->cancel(); });
  auto cleanup = [&] {
    running().remove(c.run_target_id, entry);
    canceler->cancel();
    removeAll(dir);
  };

  ProcessSpec spec;
  spec.program = interp->path;
  spec.args = interp->arguments(file);
  spec.dir = dir;
  spec.newGroup = true;
  spec.env = scriptEnvironment(c.inputs);
  spec.in = Stdio::null;
  spec.out = Stdio::pipe;
  spec.err = Stdio::pipe;

  auto proc = Process::start(spec);
  if (!proc) {
    cleanup();
    return failed("the interpreter could not start");
  }
  CappedBuffer out(scriptOutputCap), err(scriptOutputCap);
  OutputPump pump(std::move(proc->stdoutPipe()), [&out](std::string_view d) { out.write(d); },
                  std::move(proc->stderrPipe()), [&err](std::string_view d) { err.write(d); });
  // The group goes at the time limit or on a cancel, also while an event is being posted. The
  // child is not reaped before this is unregistered, so its group ID cannot be someone else's.
  OnDone killer = runCtx.onDone([pid = proc->pid()] { ::kill(-pid, SIGKILL); });

  scriptEvent(ctx, config, scriptEventFor(c, "started").setText("interpreter", std::string(baseName(interp->path))));

  if (!pump.awaitClosed(runCtx)) pump.awaitClosed(Context::root(ctx.clock()), outputGrace);
  pump.stop();
  killer = OnDone();
  Result<ExitStatus> status = proc->wait(runCtx);
  auto endedAt = std::chrono::steady_clock::now();

  Event result = scriptEventFor(c, "result");
  result.keep(c.command_id, c.expires_at_utc);
  std::optional<int> exitCode;
  if (runCtx.err().is(errors::deadlineExceeded)) {
    result.setText("outcome", "timed_out");
  } else if (runCtx.done()) {
    result.setText("outcome", "cancelled");
  } else if (status && status->success()) {
    result.setText("outcome", "succeeded");
    exitCode = 0;
  } else {
    result.setText("outcome", "failed");
    if (status && status->signal == 0 && status->code >= 0) exitCode = status->code;
  }
  result.setInt("duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(endedAt - startedAt).count());
  result.setText("stdout", out.text()).setText("stderr", err.text());
  result.setBool("truncated", out.truncated() || err.truncated());
  result.setBool("terminated", proc->exited());
  if (exitCode) result.setInt("exit_code", *exitCode);
  // Cleaned up before the result goes out, so that a cancel arriving meanwhile is answered as "not
  // running" and the folder is gone once the server knows the outcome.
  cleanup();
  scriptEvent(ctx, config, std::move(result));
}

void handleScripts(TaskGroup& jobs, const Config& config, std::vector<ScriptCommand> commands,
                   std::vector<std::string> cancels) {
  const Context& ctx = jobs.context();
  for (const std::string& target : cancels) {
    if (running().cancel(target)) continue;
    scriptEvent(ctx, config,
                Event("cancel_ack")
                    .setText("run_target_id", target)
                    .setBool("stopped", false)
                    .setText("reason", "not running on this computer"));
  }
  for (ScriptCommand& c : commands) {
    if (c.command_id.empty()) continue;
    // Verified before the seen store hears of it: unsigned commands must not be able to push the
    // keys of signed ones out of the store.
    auto now = std::chrono::system_clock::now();
    auto interp = verifyScript(c, config.device_id, now);
    if (!interp) {
      // A refused script is refused once; the memory of that is this process's alone.
      if (firstRefusal(c.command_id))
        scriptEvent(ctx, config, scriptEventFor(c, "rejected").setText("reason", interp.error().message()));
      continue;
    }
    if (alreadySeen(c.command_id, parseRFC3339(c.expires_at_utc), now)) {
      // Offered again: its result goes at once if the server has not taken it yet, else nothing.
      (void)resendResult(EventKind::script, c.command_id);
      continue;
    }
    std::string name = "script " + c.run_target_id;
    jobs.start(std::move(name), [config, c = std::move(c), interp = std::move(interp)](const Context& run) {
      runScript(run, config, c, interp);
    });
  }
}

}  // namespace vlm
