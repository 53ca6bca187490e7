// The one way the agent runs a system tool and collects what it printed: `Runner`, a seam that
// tests fill with fakes, and `systemRunner()`, which really runs programs. Every run is bound to a
// context, runs in a process group of its own, and leaves no process behind.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/lib/context.h"
#include "agent/lib/error.h"

namespace vlm {

// How one run captures its output and when it is cut short.
struct RunOptions {
  // When this passes first the program and its group are killed; none: only the context ends the
  // run early.
  std::optional<std::chrono::milliseconds> limit;
  // Standard error joins standard output in the capture, in the order written; otherwise it goes
  // to the null device (standard input always reads the null device).
  bool withStderr = false;
  // "NAME=value" entries added after this process's environment; empty keeps that environment.
  std::vector<std::string> extraEnv;
  // A run cut short keeps the output gathered so far; otherwise its output is empty.
  bool keepPartial = false;
  // The error of a run that the limit cut short.
  Error timeoutError = errors::timeout;
};

// What a run gives back.
struct RunResult {
  // What the program printed; complete once the program has ended and its output has closed (a
  // background child that keeps the output open holds the run up).
  std::string out;
  // A failed start, "exit status N" or "signal: ..." for an unsuccessful end, the time-out error,
  // or the context's error when it ended first.
  Error err;
  // 0 on success, the status of a non-zero exit, -1 for a signal, a cut-short run or a failed start.
  int exitCode = -1;
};

class Runner {
 public:
  virtual ~Runner() = default;

  // Runs `program` (a path, or a bare name looked up on the search path) with `args`.
  virtual RunResult runTool(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                            const RunOptions& how) = 0;

  // `run`: standard output only, with a time limit; on the limit the output is empty and the
  // error errors::timeout ("i/o timeout").
  RunResult run(const Context& ctx, std::chrono::milliseconds limit, const std::string& program,
                const std::vector<std::string>& args);

  // `runOut`: standard output and error together, the environment extended by `extraEnv`; on the
  // limit the output so far and "it did not finish in time". An ending context also keeps the
  // output so far.
  RunResult runOut(const Context& ctx, std::chrono::milliseconds limit, const std::vector<std::string>& extraEnv,
                   const std::string& program, const std::vector<std::string>& args);

  // Standard output and error together, with no limit of its own (the context ends it); an
  // ending context keeps the output so far.
  RunResult runCombined(const Context& ctx, const std::string& program, const std::vector<std::string>& args);
};

// The Runner that really runs programs.
Runner& systemRunner();

// A Runner made of one function, for seams that a closure fills (tests, wrappers).
class FunctionRunner final : public Runner {
 public:
  using Fn = std::function<RunResult(const Context&, const std::string& program, const std::vector<std::string>& args,
                                     const RunOptions& how)>;
  explicit FunctionRunner(Fn fn) : fn_(std::move(fn)) {}
  RunResult runTool(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& how) override {
    return fn_(ctx, program, args, how);
  }

 private:
  Fn fn_;
};

}  // namespace vlm
