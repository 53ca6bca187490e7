// The session's remote tools: a process list with the means to end a process, live processor and
// memory figures, a system information sheet, starting a program, and up to four terminals. Every
// "tool" request gets one answer on the relay; terminal output goes there as "term" messages. The
// terminals are in tools_term.cpp, the machine's readers in tools_linux.cpp.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/base/sysinfo.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/json.h"
#include "agent/lib/tasks.h"
#include "agent/lib/workers.h"
#include "agent/services/service.h"

namespace vlm {

// Limits of the tools.
inline constexpr std::size_t maxTerms = 4;
inline constexpr std::size_t maxTermInput = 65'536;      // bytes of one "term.in"
inline constexpr std::size_t maxTermPending = 1'048'576;  // bytes of "term.in" waiting for one shell
inline constexpr std::size_t termPiece = 16'384;         // bytes of output in one "term" message
inline constexpr std::int64_t termSideMax = 1'000;       // columns or rows of a terminal at most
inline constexpr std::size_t maxStartCommand = 2'000;    // bytes of a trimmed "start" command
inline constexpr std::chrono::seconds toolSendLimit{20};

// One request, as the viewer sends it. Only op, id, pid, sid, cmd and data mean anything here; the
// rest belongs to tools of other systems and is read so that a request carrying it still decodes.
struct toolReq {
  std::uint32_t id = 0;
  std::string op;
  std::int32_t pid = 0;
  std::uint32_t sid = 0;
  std::int64_t max = 0;
  std::string name, action, cmd, log, level, path, to, kind, data, shell;
  bool pty = false;
  std::int64_t cols = 0, rows = 0;
};
constexpr auto jsonFields(const toolReq*) {
  return std::tuple{json::field("id", &toolReq::id),         json::field("op", &toolReq::op),
                    json::field("pid", &toolReq::pid),       json::field("sid", &toolReq::sid),
                    json::field("max", &toolReq::max),       json::field("name", &toolReq::name),
                    json::field("action", &toolReq::action), json::field("cmd", &toolReq::cmd),
                    json::field("log", &toolReq::log),       json::field("level", &toolReq::level),
                    json::field("path", &toolReq::path),     json::field("to", &toolReq::to),
                    json::field("kind", &toolReq::kind),     json::field("data", &toolReq::data),
                    json::field("shell", &toolReq::shell),   json::field("pty", &toolReq::pty),
                    json::field("cols", &toolReq::cols),     json::field("rows", &toolReq::rows)};
}

// Decodes a "tool" text message; a member of the wrong type fails it.
Result<toolReq> decodeToolReq(std::string_view message);

// Each maximal run of bytes that is not valid UTF-8 in `bytes` replaced by one "?".
std::string replaceInvalidUtf8(std::string_view bytes);

// One process as the process reader sees it.
struct procSample {
  std::int32_t pid = 0;
  std::string name{};                  // empty when unreadable
  std::optional<double> cpuSeconds{};  // user + system time
  std::optional<std::uint64_t> rss{};  // resident bytes
  std::string user{};                  // the owner's user name; empty when unknown
};

// Whole-machine processor time counters, in any unit, since boot.
struct cpuCounters {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};

struct cpuClock {
  double mhz = 0;
  int cores = 0;  // physical cores
};

struct netCounters {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

// What the tools read or change on the machine beyond SysInfo. One interface so that tests and the
// fuzzer can steer it; tools_linux.cpp reads the machine this process runs on.
class ToolReaders {
 public:
  virtual ~ToolReaders() = default;
  // Every process of the machine, in no particular order.
  virtual Result<std::vector<procSample>> processes() = 0;
  // The name of the process `pid` (empty when unreadable); none when no process has that pid.
  virtual std::optional<std::string> processName(std::int32_t pid) = 0;
  // Sends SIGKILL to `pid`.
  virtual Error endProcess(std::int32_t pid) = 0;
  virtual Result<cpuCounters> cpuTimes() = 0;
  // Memory available to new programs without swapping, in bytes.
  virtual Result<std::uint64_t> memAvailable() = 0;
  // The first processor's clock and the physical core count.
  virtual Result<cpuClock> cpuDetails() = 0;
  // The kernel's machine architecture ("x86_64", "arm64").
  virtual Result<std::string> arch() = 0;
  // Bytes sent and received by interface name.
  virtual Result<std::map<std::string, netCounters>> interfaceCounters() = 0;
};

ToolReaders& systemToolReaders();

// Sends the answer to request `id`: its `data`, or the sentence of its refusal as `error`.
void answerTool(const Context& ctx, const serviceOut& out, std::uint32_t id, const Result<std::string>& result);

// What a toolServer is built from besides the session; the defaults are the real machine.
struct toolParts {
  SysInfo* sys = nullptr;          // the machine's readers; must be set and outlive the server
  ToolReaders* readers = nullptr;  // null: systemToolReaders()
  // The terminal's program and arguments.
  std::string shell = "/bin/sh";
  std::vector<std::string> shellArgs = {"-i"};
  // Starts `command` detached and waits only for the starter; null: "/bin/sh" -c as a background job.
  std::function<Error(const Context&, const std::string& command)> start;
  // The session process's pid, which "kill" refuses; 0: this process.
  std::int32_t self = 0;
};

struct toolTerm;
struct toolTerms;
std::shared_ptr<toolTerms> makeToolTerms(serviceOut out);

class toolServer final : public sessionService, public std::enable_shared_from_this<toolServer> {
 public:
  // Answers go out through `out`; requests run on `workers`, the terminals on tasks of the server's
  // own (at most two for each of the four).
  static std::shared_ptr<toolServer> make(serviceOut out, std::shared_ptr<WorkerPool> workers, toolParts parts);
  // The answers' lane and time limit, for make().
  static serviceOut outputFor(std::shared_ptr<sessionOutput> out);
  // Stops the terminals and waits for their tasks.
  ~toolServer() override;
  toolServer(const toolServer&) = delete;
  toolServer& operator=(const toolServer&) = delete;

  std::vector<serviceRoute> routes() const override { return {{.type = "tool"}}; }
  void receive(const inputEvent&, std::string_view message, msgFrom) override { receive(message); }
  // Stops and forgets every terminal, and waits a little for their tasks.
  void close() override;

  // Takes one whole "tool" text message; waits only for a free place among the workers. A request
  // that does not decode or has no op is ignored. "term.in" data of one terminal is written in the
  // order it came here.
  void receive(std::string_view message);

  // Stops and forgets every terminal (session end).
  void closeAll();

 private:
  toolServer(serviceOut out, std::shared_ptr<WorkerPool> workers, toolParts parts);

  // A tool's `data` as JSON text ("null" for tools without one), or the sentence of its refusal.
  Result<std::string> doReq(const Context& ctx, const toolReq& req);
  Result<std::string> procs(const Context& ctx);
  Result<std::string> killProc(std::int32_t pid);
  Result<std::string> stats();
  Result<std::string> toolSysinfo();
  Result<std::string> toolStart(const Context& ctx, const std::string& cmd);
  Result<std::string> termOpen(const toolReq& req);
  Result<std::string> termResize(const toolReq& req);
  Result<std::string> termClose(std::uint32_t sid);
  void termIn(toolReq req);
  // The terminals' tasks hold the terminal table, not the server, so that the server's end joins them.
  static void drainInput(const Context& ctx, const std::shared_ptr<toolTerms>& terms, const std::shared_ptr<toolTerm>& term);
  static void readOutput(const Context& ctx, const std::shared_ptr<toolTerms>& terms, std::uint32_t sid,
                         const std::shared_ptr<toolTerm>& term);
  void answerLater(std::uint32_t id, Result<std::string> result);

  serviceOut out_;
  // Held weakly: the jobs hold the server, and the pool must never end on one of its own workers.
  std::weak_ptr<WorkerPool> workers_;
  Context workCtx_;  // the pool's context
  toolParts parts_;
  SysInfo& sys_;
  ToolReaders& readers_;

  // The processor samples have a mutex of their own: a process list holds it while it reads the
  // processes, and receive() must not wait for that.
  std::mutex cpuMu_;  // guards the three fields below
  std::map<std::int32_t, double> cpuWas_;
  std::optional<Clock::time_point> cpuAt_;
  std::optional<cpuCounters> statsWas_;

  std::shared_ptr<toolTerms> terms_;

  // The terminals' readers and writers. Last, so that it is destroyed first.
  TaskGroup termTasks_;
};

}  // namespace vlm
