// The watch results that every report carries: watched services, event-log hits and probe results.
#pragma once

#include <optional>
#include <vector>

#include "agent/inventory/report.h"

namespace vlm {

// Each list is absent when there is nothing to report, so the report leaves its key out.
struct WatchResults {
  std::optional<std::vector<Service>> services{};
  std::optional<std::vector<EventHit>> events{};
  std::optional<std::vector<ProbeResult>> probes{};
};

// Stand-in until the network tools keep a watch list: there is none, so there are no results. The
// network subsystem's watcher takes its place (the collector is given it as its watch source).
WatchResults watched();

}  // namespace vlm
