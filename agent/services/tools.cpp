#include "agent/services/tools.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "agent/lib/os.h"
#include "agent/lib/process.h"
#include "agent/lib/text.h"
#include "build_settings.h"

namespace vlm {

namespace {

constexpr std::string_view windowsOnlyTools[] = {"events",     "services",   "service",    "reg.list",
                                                  "reg.set",    "reg.newkey", "reg.renkey", "reg.renval",
                                                  "reg.delkey", "reg.delval"};

// Percent figures carry one decimal, rounded half up.
double oneDecimal(double v) { return std::floor(v * 10 + 0.5) / 10; }

struct row {
  std::int32_t pid = 0;
  std::string name;
  double cpu = 0;
  std::uint64_t mem = 0;
  std::string user;
};
constexpr auto jsonFields(const row*) {
  return std::tuple{json::field("pid", &row::pid), json::field("name", &row::name), json::field("cpu", &row::cpu),
                    json::field("mem", &row::mem), json::field("user", &row::user, json::omitEmpty)};
}

struct procsData {
  std::vector<row> processes;
  std::int32_t self = 0;
};
constexpr auto jsonFields(const procsData*) {
  return std::tuple{json::field("processes", &procsData::processes), json::field("self", &procsData::self)};
}

struct statsData {
  std::optional<double> cpu;
  std::optional<std::uint64_t> mem_total, mem_used, mem_free;
  std::optional<double> mem;
  std::optional<std::uint64_t> processes;
};
constexpr auto jsonFields(const statsData*) {
  return std::tuple{json::field("cpu", &statsData::cpu, json::omitEmpty),
                    json::field("mem_total", &statsData::mem_total, json::omitEmpty),
                    json::field("mem_used", &statsData::mem_used, json::omitEmpty),
                    json::field("mem_free", &statsData::mem_free, json::omitEmpty),
                    json::field("mem", &statsData::mem, json::omitEmpty),
                    json::field("processes", &statsData::processes, json::omitEmpty)};
}

struct osSheet {
  std::string name, version, kernel, arch, hostname;
  std::uint64_t uptime = 0;
  std::int64_t boot = 0;
};
constexpr auto jsonFields(const osSheet*) {
  return std::tuple{json::field("name", &osSheet::name),         json::field("version", &osSheet::version),
                    json::field("kernel", &osSheet::kernel),     json::field("arch", &osSheet::arch),
                    json::field("hostname", &osSheet::hostname), json::field("uptime", &osSheet::uptime),
                    json::field("boot", &osSheet::boot)};
}

struct cpuSheet {
  std::string name;
  double mhz = 0;
  int cores = 0, threads = 0;
};
constexpr auto jsonFields(const cpuSheet*) {
  return std::tuple{json::field("name", &cpuSheet::name), json::field("mhz", &cpuSheet::mhz),
                    json::field("cores", &cpuSheet::cores), json::field("threads", &cpuSheet::threads)};
}

struct memorySheet {
  std::uint64_t total = 0, used = 0, free = 0;
};
constexpr auto jsonFields(const memorySheet*) {
  return std::tuple{json::field("total", &memorySheet::total), json::field("used", &memorySheet::used),
                    json::field("free", &memorySheet::free)};
}

struct driveSheet {
  std::string mount, fs;
  std::uint64_t total = 0, free = 0;
};
constexpr auto jsonFields(const driveSheet*) {
  return std::tuple{json::field("mount", &driveSheet::mount), json::field("fs", &driveSheet::fs),
                    json::field("total", &driveSheet::total), json::field("free", &driveSheet::free)};
}

struct netSheet {
  std::string name, mac;
  std::vector<std::string> addresses;
  std::optional<std::uint64_t> sent, received;
};
constexpr auto jsonFields(const netSheet*) {
  return std::tuple{json::field("name", &netSheet::name), json::field("mac", &netSheet::mac),
                    json::field("addresses", &netSheet::addresses),
                    json::field("sent", &netSheet::sent, json::omitEmpty),
                    json::field("received", &netSheet::received, json::omitEmpty)};
}

struct sysinfoData {
  std::optional<osSheet> os;
  std::optional<cpuSheet> cpu;
  std::optional<memorySheet> memory;
  std::optional<std::vector<driveSheet>> drives;
  std::optional<std::vector<netSheet>> network;
};
constexpr auto jsonFields(const sysinfoData*) {
  return std::tuple{json::field("os", &sysinfoData::os, json::omitEmpty),
                    json::field("cpu", &sysinfoData::cpu, json::omitEmpty),
                    json::field("memory", &sysinfoData::memory, json::omitEmpty),
                    json::field("drives", &sysinfoData::drives), json::field("network", &sysinfoData::network)};
}

bool droppedAddress(std::string_view a) { return a.starts_with("127.") || a.starts_with("::1") || a.starts_with("fe80"); }

Error startDetached(const Context& ctx, const std::string& command) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", command + " >/dev/null 2>&1 &"};
  spec.in = spec.out = spec.err = Stdio::null;
  auto p = Process::start(spec);
  if (!p) return p.error();
  auto st = p->wait(ctx);
  if (!st) return st.error();
  return exitError(*st);
}

}  // namespace

Result<toolReq> decodeToolReq(std::string_view message) {
  toolReq req;
  if (Error e = json::decode(message, req)) return fail(e);
  return req;
}

std::string replaceInvalidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  bool inRun = false;
  for (std::size_t i = 0; i < bytes.size();) {
    std::uint32_t cp;
    std::size_t n = decodeUtf8(bytes, i, cp);
    if (n == 0) {
      if (!inRun) out += '?';
      inRun = true;
      ++i;
      continue;
    }
    inRun = false;
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

std::shared_ptr<toolServer> toolServer::make(serviceOut out, std::shared_ptr<WorkerPool> workers, toolParts parts) {
  return std::shared_ptr<toolServer>(new toolServer(std::move(out), std::move(workers), std::move(parts)));
}

serviceOut toolServer::outputFor(std::shared_ptr<sessionOutput> out) {
  sendOpts o{.l = lane::control, .v = via::relay, .timeout = toolSendLimit};
  return serviceOut(std::move(out), o, o);
}

toolServer::toolServer(serviceOut out, std::shared_ptr<WorkerPool> workers, toolParts parts)
    : out_(std::move(out)),
      workers_(workers),
      workCtx_(workers->context()),
      parts_(std::move(parts)),
      sys_(*parts_.sys),
      readers_(parts_.readers ? *parts_.readers : systemToolReaders()),
      terms_(makeToolTerms(out_)),
      termTasks_(workCtx_) {
  if (parts_.self == 0) parts_.self = static_cast<std::int32_t>(::getpid());
  if (!parts_.start) parts_.start = startDetached;
}

// The terminals' task group, destroyed first, then cancels and joins their tasks: each of them
// ends with its context or with its terminal's stop.
toolServer::~toolServer() { closeAll(); }

void toolServer::receive(std::string_view message) {
  auto req = decodeToolReq(message);
  if (!req || req->op.empty()) return;
  if (req->op == "term.in") {
    termIn(std::move(*req));
    return;
  }
  std::string name = "tool " + req->op.substr(0, 16);
  if (auto pool = workers_.lock())
    (void)pool->submit(workCtx_, std::move(name), [self = shared_from_this(), r = std::move(*req)](const Context& ctx) {
      answerTool(ctx, self->out_, r.id, self->doReq(ctx, r));
    });
}

Result<std::string> toolServer::doReq(const Context& ctx, const toolReq& req) {
  const std::string& op = req.op;
  if (op == "procs") return procs(ctx);
  if (op == "kill") return killProc(req.pid);
  if (op == "stats") return stats();
  if (op == "sysinfo") return toolSysinfo();
  if (op == "start") return toolStart(ctx, req.cmd);
  if (op == "term.open") return termOpen(req);
  if (op == "term.resize") return termResize(req);
  if (op == "term.close") return termClose(req.sid);
  if (std::ranges::find(windowsOnlyTools, std::string_view(op)) != std::end(windowsOnlyTools))
    return fail("this tool works on Windows computers only");
  return fail(fmt::format("this agent ({}) does not know the tool {}: update the agent", VELLMOR_VERSION, quote(op)));
}

Result<std::string> toolServer::procs(const Context& ctx) {
  // Held for the whole run, so that two lists never interleave their samples.
  std::lock_guard lock(cpuMu_);
  auto list = readers_.processes();
  if (!list) return fail(list.error());
  Clock::time_point now = ctx.clock().now();
  double elapsed = cpuAt_ ? std::chrono::duration<double>(now - *cpuAt_).count() : 0.0;
  cpuAt_ = now;
  std::map<std::int32_t, double> was = std::move(cpuWas_);
  cpuWas_.clear();
  auto cpus = sys_.cpuCount();
  int ncpu = cpus && *cpus > 0 ? *cpus : 1;

  procsData out;
  out.self = parts_.self;
  for (const procSample& p : *list) {
    if (p.name.empty()) continue;
    row r{p.pid, p.name, 0.0, p.rss.value_or(0), p.user};
    if (p.cpuSeconds) {
      cpuWas_[p.pid] = *p.cpuSeconds;
      auto old = was.find(p.pid);
      if (old != was.end() && elapsed > 0.2 && *p.cpuSeconds >= old->second)
        r.cpu = oneDecimal((*p.cpuSeconds - old->second) / elapsed / ncpu * 100);
    }
    out.processes.push_back(std::move(r));
  }
  std::ranges::stable_sort(out.processes, [](const row& a, const row& b) {
    if (a.cpu != b.cpu) return a.cpu > b.cpu;
    return a.mem > b.mem;
  });
  return json::encode(out);
}

Result<std::string> toolServer::killProc(std::int32_t pid) {
  if (pid < 1 || pid == parts_.self) return fail("that process cannot be ended from here");
  auto name = readers_.processName(pid);
  if (!name) return fail("that process has already ended");
  if (Error e = readers_.endProcess(pid)) return fail(fmt::format("{} could not be ended: {}", *name, e));
  json::Writer w;
  w.beginObject().key("ended").value(*name).endObject();
  return w.take();
}

Result<std::string> toolServer::stats() {
  statsData out;
  if (auto now = readers_.cpuTimes()) {
    cpuCounters before;
    {
      std::lock_guard lock(cpuMu_);
      // The first figure of a session covers the time since boot.
      before = statsWas_.value_or(cpuCounters{});
      statsWas_ = *now;
    }
    if (now->total > before.total) {
      double total = static_cast<double>(now->total - before.total);
      double idle = now->idle >= before.idle ? static_cast<double>(now->idle - before.idle) : 0.0;
      out.cpu = oneDecimal(std::clamp(100.0 * (total - std::min(idle, total)) / total, 0.0, 100.0));
    }
  }
  if (auto mem = sys_.memory(); mem && mem->total > 0) {
    out.mem_total = mem->total;
    out.mem_used = mem->used;
    auto avail = readers_.memAvailable();
    out.mem_free = avail ? *avail : mem->total - std::min(mem->used, mem->total);
    out.mem = oneDecimal(100.0 * static_cast<double>(mem->used) / static_cast<double>(mem->total));
  }
  if (auto list = readers_.processes()) out.processes = list->size();
  return json::encode(out);
}

Result<std::string> toolServer::toolSysinfo() {
  sysinfoData out;
  if (auto h = sys_.host()) {
    osSheet os{std::string(trimSpace(h->platform)), h->platformVersion, h->kernel, "", h->hostname,
               h->uptime, h->bootTime};
    if (auto a = readers_.arch()) os.arch = *a;
    out.os = std::move(os);
  }
  if (auto models = sys_.cpuModels(); models && !models->empty()) {
    cpuSheet cpu{std::string(trimSpace(models->front()))};
    if (auto d = readers_.cpuDetails()) {
      cpu.mhz = d->mhz;
      cpu.cores = d->cores;
    }
    if (auto n = sys_.cpuCount()) cpu.threads = *n;
    out.cpu = std::move(cpu);
  }
  if (auto mem = sys_.memory(); mem && mem->total > 0) {
    auto avail = readers_.memAvailable();
    out.memory = memorySheet{mem->total, mem->used, avail ? *avail : mem->total - std::min(mem->used, mem->total)};
  }
  if (auto parts = sys_.partitions()) {
    std::vector<driveSheet> drives;
    for (const Partition& p : *parts) {
      auto u = sys_.usage(p.mount);
      if (u && u->total > 0) drives.push_back({p.mount, p.fsType, u->total, u->free});
    }
    if (!drives.empty()) out.drives = std::move(drives);
  }
  if (auto ifs = sys_.interfaces()) {
    auto counters = readers_.interfaceCounters();
    std::vector<netSheet> network;
    for (const NetInterface& i : *ifs) {
      if (i.hardwareAddr.empty()) continue;
      netSheet n{i.name, i.hardwareAddr, {}, std::nullopt, std::nullopt};
      for (const auto& a : i.addrs)
        if (!droppedAddress(a)) n.addresses.push_back(a);
      if (n.addresses.empty()) continue;
      if (counters)
        if (auto c = counters->find(i.name); c != counters->end()) {
          n.sent = c->second.sent;
          n.received = c->second.received;
        }
      network.push_back(std::move(n));
    }
    if (!network.empty()) out.network = std::move(network);
  }
  return json::encode(out);
}

Result<std::string> toolServer::toolStart(const Context& ctx, const std::string& cmd) {
  std::string command(trimSpace(cmd));
  if (command.empty() || command.size() > maxStartCommand) return fail("type the program to start");
  if (Error e = parts_.start(ctx, command)) return fail(fmt::format("{} could not be started: {}", command, e));
  json::Writer w;
  w.beginObject().key("started").value(command).endObject();
  return w.take();
}

void answerTool(const Context& ctx, const serviceOut& out, std::uint32_t id, const Result<std::string>& result) {
  json::Writer w;
  w.beginObject().key("type").value("tool").key("id").value(static_cast<std::uint64_t>(id));
  if (result) w.key("data").raw(*result);
  else w.key("error").value(result.error().message());
  w.endObject();
  // A failed send is dropped: the session notices a broken relay by itself.
  (void)out.reply(ctx, w.take());
}

void toolServer::answerLater(std::uint32_t id, Result<std::string> result) {
  if (auto pool = workers_.lock())
    (void)pool->submit(workCtx_, "tool answer", [out = out_, id, r = std::move(result)](const Context& ctx) {
      answerTool(ctx, out, id, r);
    });
}

}  // namespace vlm
