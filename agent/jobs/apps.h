// Application jobs: install, upgrade or remove a software package. This system has no package
// service for them, so each verified job is answered at once that it is available on Windows only.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "agent/base/job_commands.h"
#include "agent/base/config.h"
#include "agent/lib/context.h"
#include "agent/lib/json.h"
#include "agent/lib/tasks.h"

namespace vlm {

// The `result` of an application job's or a file run's "result" event.
struct AppResult {
  std::int64_t exit_code = 0;
  std::string output;
  std::string error;
  bool reboot_required = false;
};
constexpr auto jsonFields(const AppResult*) {
  using json::field, json::omitEmpty;
  using R = AppResult;
  return std::tuple{field("exit_code", &R::exit_code), field("output", &R::output, omitEmpty),
                    field("error", &R::error, omitEmpty), field("reboot_required", &R::reboot_required, omitEmpty)};
}

void handleApps(TaskGroup& jobs, const Config& config, std::vector<AppsCommand> commands);

}  // namespace vlm
