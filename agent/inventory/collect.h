// The collector: builds the inventory Report from the system readers, caching the slow parts (the
// extras for 15 minutes, the update scan for 6 hours in the background, Wake-on-LAN for 6 hours).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/inventory/mac_readers.h"
#include "agent/inventory/report.h"
#include "agent/base/sysinfo.h"
#include "agent/inventory/watched.h"
#include "agent/lib/chan.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/run.h"
#include "agent/lib/tasks.h"

namespace vlm {

// Process-wide flags that other subsystems set and the collector takes (atomic exchange to false).
struct ChangeFlags {
  std::atomic<bool> updatesChanged{false};  // after an OS patch or update install
  std::atomic<bool> appsChanged{false};     // after an application job
};
ChangeFlags& changeFlags();

// The Mac's user-visible computer name, else the system's host name, else empty.
std::string computerName(const Context& ctx, Runner& runner, SysInfo& sys);
std::string computerName();

// What a collector reads the machine with. Absent members take the real ones. The runner and the
// clock must outlive every background refresh: the collector's own group or the owner's `tasks`.
struct CollectorParts {
  SysInfo* sys = nullptr;
  Runner* runner = nullptr;
  Clock* clock = nullptr;
  ChangeFlags* flags = nullptr;
  std::function<WatchResults()> watched;
  // Start the update scan and the application refresh in the background. A one-shot command turns
  // this off: it never sees their results.
  bool refreshInBackground = true;
  // The group the background refresh runs in (the owner's, so that it ends with it); none gives the
  // collector a group of its own on its clock, stopped with it.
  TaskGroup* tasks = nullptr;
};

class collector {
 public:
  static constexpr std::chrono::seconds extrasMaxAge{900};
  static constexpr std::chrono::seconds scanMaxAge{21'600};

  collector();
  explicit collector(CollectorParts parts);
  // With a group of its own, cancels and joins a running refresh; a refresh in the owner's group
  // finishes there and its result is dropped.
  ~collector();
  collector(const collector&) = delete;
  collector& operator=(const collector&) = delete;

  // Builds a report; `sample` is how long the processor load is measured (ended early by `ctx`).
  // Never fails: a reader that fails leaves its fields empty. Never waits for the update scan.
  Report collect(std::chrono::milliseconds sample, const Context& ctx = Context::background());

 private:
  struct State;
  void startBackground(std::function<void(const Context&, State&)> work);
  // Starts the update scan and the application refresh when they are due; the mutex is held.
  void refreshLocked(Clock::time_point now);

  SysInfo& sys_;
  Runner& runner_;
  Clock& clock_;
  ChangeFlags& flags_;
  std::function<WatchResults()> watched_;
  bool refreshInBackground_;
  WakeInfoCache wake_;
  std::shared_ptr<State> state_;
  std::unique_ptr<TaskGroup> ownTasks_;
  TaskGroup* tasks_;
};

// The `report` command's text: a report with this sampling time as JSON indented by two blanks,
// with a final line break.
Result<std::string> reportText(std::chrono::milliseconds sample);

}  // namespace vlm
