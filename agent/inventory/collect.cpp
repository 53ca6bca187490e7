#include "agent/inventory/collect.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "agent/base/config.h"
#include "agent/inventory/tool_text.h"
#include "agent/inventory/system_info.h"
#include "build_settings.h"

namespace vlm {

using inventory::trimmed;

namespace {

// This agent build describes itself as a Mac on Intel, whatever machine it is built or run on; the
// server files the device by these values.
constexpr const char* reportPlatform = "darwin";
constexpr const char* reportArch = "amd64";

std::string scutilComputerName(const Context& ctx, Runner& runner) {
  RunResult r = runner.run(ctx, toolLimits::none, macTools::scutil, {"--get", "ComputerName"});
  return r.err ? std::string() : trimmed(r.out);
}

// The application list is not gathered on a Mac; the refresh finds nothing.
std::optional<Apps> readApps() { return std::nullopt; }

bool olderThan(const std::optional<Clock::time_point>& at, Clock::time_point now, Clock::duration age) {
  return !at || now - *at > age;
}

}  // namespace

ChangeFlags& changeFlags() {
  static ChangeFlags flags;
  return flags;
}

std::string computerName(const Context& ctx, Runner& runner, SysInfo& sys) {
  std::string name = scutilComputerName(ctx, runner);
  if (!name.empty()) return name;
  auto host = sys.host();
  return host ? host->hostname : std::string();
}

std::string computerName() { return computerName(Context::background(), systemRunner(), systemInfo()); }

// Shared with the background tasks, which may outlive the collector.
struct collector::State {
  std::mutex mu;

  std::shared_ptr<const Extras> extras;
  std::optional<Clock::time_point> extrasAt;
  std::shared_ptr<const Updates> updates;
  std::optional<Clock::time_point> updatesAt;
  bool scanning = false;
  std::shared_ptr<const Apps> apps;
  std::optional<Clock::time_point> appsAt;
  bool refreshingApps = false;
  std::string cpuName;
};

collector::collector() : collector(CollectorParts{}) {}

collector::collector(CollectorParts parts)
    : sys_(parts.sys ? *parts.sys : systemInfo()),
      runner_(parts.runner ? *parts.runner : systemRunner()),
      clock_(parts.clock ? *parts.clock : Clock::real()),
      flags_(parts.flags ? *parts.flags : changeFlags()),
      watched_(parts.watched ? std::move(parts.watched) : std::function<WatchResults()>(&watched)),
      refreshInBackground_(parts.refreshInBackground),
      wake_(runner_, clock_),
      state_(std::make_shared<State>()),
      ownTasks_(parts.tasks ? nullptr : std::make_unique<TaskGroup>(Context::root(clock_))),
      tasks_(parts.tasks ? parts.tasks : ownTasks_.get()) {}

collector::~collector() = default;

void collector::startBackground(std::function<void(const Context&, State&)> work) {
  // Called with the mutex held; the task takes it only to store its result. A stopping group takes
  // no new work: the refresh is simply not done this time.
  (void)tasks_->start("inventory refresh",
                      [state = state_, work = std::move(work)](const Context& ctx) { work(ctx, *state); });
}

void collector::refreshLocked(Clock::time_point now) {
  State& st = *state_;

  if (flags_.updatesChanged.exchange(false)) st.updatesAt.reset();
  // One scan at a time: a slow scan must not pile up further runs of the tool behind it.
  if (!st.scanning && (!st.updates || olderThan(st.updatesAt, now, scanMaxAge))) {
    st.updatesAt = now;
    st.scanning = true;
    // The scan is killed when the service stops.
    startBackground([runner = &runner_, clock = &clock_](const Context& ctx, State& s) {
      std::optional<Updates> found = readUpdates(ctx, *runner, *clock);
      std::lock_guard done(s.mu);
      // A failed scan keeps the previous result.
      if (found) s.updates = std::make_shared<const Updates>(std::move(*found));
      s.scanning = false;
    });
  }

  if (flags_.appsChanged.exchange(false)) st.appsAt.reset();
  if (!st.refreshingApps && (!st.apps || olderThan(st.appsAt, now, scanMaxAge))) {
    st.appsAt = now;
    st.refreshingApps = true;
    startBackground([](const Context&, State& s) {
      std::optional<Apps> found = readApps();
      std::lock_guard done(s.mu);
      if (found) s.apps = std::make_shared<const Apps>(std::move(*found));
      s.refreshingApps = false;
    });
  }
}

Report collector::collect(std::chrono::milliseconds sample, const Context& ctx) {
  Report r;
  r.agent_version = VELLMOR_VERSION;
  r.dry_run = VELLMOR_DRY_RUN != 0;
  r.platform = reportPlatform;
  r.arch = reportArch;
  r.hostname = scutilComputerName(ctx, runner_);

  if (auto host = sys_.host()) {
    r.machine_id = host->hostID;
    r.os = trimmed(host->platform);
    r.os_version = host->platformVersion;
    r.kernel = host->kernel;
    r.uptime_seconds = host->uptime;
    if (host->bootTime != 0)
      r.boot_time = rfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(host->bootTime)));
    if (r.hostname.empty()) r.hostname = host->hostname;
  }

  {
    std::string name;
    {
      std::lock_guard lock(state_->mu);
      name = state_->cpuName;
    }
    if (name.empty()) {
      if (auto models = sys_.cpuModels(); models && !models->empty()) {
        name = trimmed(models->front());
        std::lock_guard lock(state_->mu);
        state_->cpuName = name;
      }
    }
    r.cpu.name = name;
  }
  if (auto n = sys_.cpuCount()) r.cpu.cores = *n;
  if (auto p = sys_.cpuPercent(ctx, sample)) r.cpu.percent = *p;

  if (auto m = sys_.memory()) {
    r.memory.total_bytes = m->total;
    r.memory.used_bytes = m->used;
    r.memory.percent = m->usedPercent;
  }

  r.disks = disks(sys_);
  Addresses addrs = addresses(sys_);
  r.ips = std::move(addrs.ips);
  r.mac = std::move(addrs.mac);
  r.wake = wake_.wakeInfo(ctx);

  if (auto sessions = sys_.sessions()) {
    for (const LoginSession& s : *sessions) {
      if (s.user.empty() || std::ranges::find(r.users, s.user) != r.users.end()) continue;
      r.users.push_back(s.user);
    }
    if (!r.users.empty()) r.last_user = r.users.front();
  }

  std::shared_ptr<const Extras> extras;
  std::shared_ptr<const Updates> updates;
  std::shared_ptr<const Apps> apps;
  {
    std::lock_guard lock(state_->mu);
    State& st = *state_;
    Clock::time_point now = clock_.now();

    // Held across the slow readers on purpose: a concurrent report waits for these extras rather
    // than running the same tools a second time.
    if (!st.extras || olderThan(st.extrasAt, now, extrasMaxAge)) {
      st.extras = std::make_shared<const Extras>(readExtras(ctx, runner_));
      st.extrasAt = now;
    }

    if (refreshInBackground_) refreshLocked(now);

    extras = st.extras;
    updates = st.updates;
    apps = st.apps;
  }

  if (extras) {
    r.manufacturer = extras->manufacturer;
    r.model = extras->model;
    r.serial_number = extras->serial_number;
    if (!extras->product.empty()) {
      r.os = extras->product;
      if (!r.os_version.empty() && r.os.find(r.os_version) != std::string::npos) r.os_version.clear();
    }
    if (!extras->console_user.empty()) r.last_user = extras->console_user;
    r.firewall = extras->firewall;
    if (auto volumes = withoutEscrowed(extras->volumes)) {
      for (EncVolume& v : *volumes)
        if (v.keys && v.keys->empty()) v.keys.reset();  // every key is escrowed: say nothing
      r.volumes = std::move(*volumes);
    }
    r.patch = extras->patch;
  }

  if (updates) r.updates = *updates;
  if (apps) r.apps = *apps;
  r.safe_mode = false;

  WatchResults w = watched_();
  if (w.services || w.events || w.probes) {
    r.services = extras ? extras->services : std::vector<Service>{};
    if (w.services) r.services.insert(r.services.end(), w.services->begin(), w.services->end());
    if (w.events) r.events = std::move(*w.events);
    if (w.probes) r.probes = std::move(*w.probes);
  }
  return r;
}

Result<std::string> reportText(std::chrono::milliseconds sample) {
  CollectorParts parts;
  parts.refreshInBackground = false;  // the command ends right after this one report
  collector c(std::move(parts));
  Report r = c.collect(sample);
  return json::encode(r, 2) + "\n";
}

}  // namespace vlm
