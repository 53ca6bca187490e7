// Starting and waiting for child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/fd.h"
#include "agent/lib/os.h"

namespace vlm {

// How one standard stream of a child is connected.
enum class Stdio {
  null,     // /dev/null
  inherit,  // the parent's stream
  pipe,     // a pipe whose other end the Process holds
};

struct ProcessSpec {
  // A path (a relative one is taken from `dir` when that is set), or a bare name looked up on the
  // search path of the parent.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // The whole environment as "NAME=value" entries; none keeps the parent's.
  std::optional<std::vector<std::string>> env;
  // Working directory; empty keeps the parent's.
  std::string dir;
  // Put the child in a process group of its own (so that killing the group reaches its children).
  bool newGroup = false;
  // Put the child in a session of its own (implies a group of its own); it then outlives a
  // terminal hang-up of the parent.
  bool newSession = false;
  // A terminal device (a pseudo-terminal's other side) that the child opens as its standard
  // streams and its controlling terminal; it then gets a session of its own and `in`, `out`, `err`
  // and `mergeErr` are not used.
  std::string terminal;
  Stdio in = Stdio::null;
  Stdio out = Stdio::pipe;
  Stdio err = Stdio::null;
  // Send stderr into the same pipe as stdout (needs out == Stdio::pipe; `err` is then ignored).
  bool mergeErr = false;  // When 0 or above: standard output and standard error both go to this open descriptor (the child
  // gets its own copy; the caller keeps and closes this one), and `out`, `err` and `mergeErr` are
  // ignored.
  int outFile = -1;
};

// This process's environment as "NAME=value" entries, in order, without those whose name `drop`
// picks.
std::vector<std::string> environment(const std::function<bool(std::string_view name)>& drop = {});

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit code, or -1 when a signal ended it
  int signal = 0;  // the signal that ended it, or 0

  bool success() const { return code == 0; }
  // "exit status 3" or "signal: killed": the error text of an unsuccessful end.
  std::string describe() const;
};

// The error for an unsuccessful end; no error for success.
Error exitError(const ExitStatus& status);

// A started child. Destroying a Process whose child still runs kills it (its group when it has
// one of its own) and reaps it, so no child is ever left behind as a zombie.
class Process {
 public:
  static Result<Process> start(const ProcessSpec& spec);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }

  // The parent's ends of the pipes; invalid when that stream is not a pipe.
  Fd& stdinPipe() { return in_; }
  Fd& stdoutPipe() { return out_; }
  Fd& stderrPipe() { return err_; }

  // Waits for the child's end. If `ctx` ends first, the child (its group when it has one of its
  // own) is killed with SIGKILL, reaped, and the context's error returned.
  Result<ExitStatus> wait(const Context& ctx = Context::background());

  // Waits for the child's end; when `ctx` ends first, gives the context's error and leaves the
  // child running (a child that must outlive its waiter, such as a session process).
  Result<ExitStatus> waitOrLeave(const Context& ctx);

  // Gives the child up: it goes on running, and this object neither kills nor reaps it.
  void release();

  // Waits at most `limit`; none when the child still runs.
  std::optional<ExitStatus> waitFor(std::chrono::milliseconds limit);

  // Sends a signal to the child, or to its group when it has one of its own.
  Error kill(int sig);

  bool exited() const { return status_.has_value(); }

  // Readable once the child has ended (it stays unreaped until wait), for a poll over the
  // child's end and its pipes together.
  int endFd() const { return watch_.fd(); }

 private:
  Process() = default;
  void reset();

  pid_t pid_ = -1;
  os::ChildWatch watch_;
  bool ownGroup_ = false;
  std::optional<ExitStatus> status_;
  Fd in_, out_, err_;
};

}  // namespace vlm
