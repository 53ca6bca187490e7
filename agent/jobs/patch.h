// OS patches: approved macOS updates installed with the system's software-update tool, one run at
// a time under the install lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/base/job_commands.h"
#include "agent/base/config.h"
#include "agent/lib/context.h"
#include "agent/lib/json.h"
#include "agent/lib/tasks.h"

namespace vlm {

struct UpdateInstallItem {
  std::string id;  // the item's label
  std::string kb;
  std::int64_t result = 0;  // 2 installed, 4 failed
  std::string hresult;
};
constexpr auto jsonFields(const UpdateInstallItem*) {
  using json::field, json::omitEmpty;
  using I = UpdateInstallItem;
  return std::tuple{field("id", &I::id), field("kb", &I::kb, omitEmpty), field("result", &I::result),
                    field("hresult", &I::hresult, omitEmpty)};
}

inline constexpr std::int64_t itemInstalled = 2;
inline constexpr std::int64_t itemFailed = 4;

struct UpdateInstall {
  std::int64_t found = 0;
  std::vector<UpdateInstallItem> results;
  bool reboot_required = false;
  std::optional<std::vector<std::string>> missing;  // not known here: null
  std::string error;
};
constexpr auto jsonFields(const UpdateInstall*) {
  using json::field, json::omitEmpty;
  using U = UpdateInstall;
  return std::tuple{field("found", &U::found), field("results", &U::results),
                    field("reboot_required", &U::reboot_required), field("missing", &U::missing),
                    field("error", &U::error, omitEmpty)};
}

// The software-update tool may take hours; past this it is killed.
inline constexpr std::chrono::seconds patchLimit{10'800};
// Bytes of the tool's output kept in a failure's error.
inline constexpr std::size_t patchErrorTail = 400;

// Installs the labelled updates of `kind` ("mac" is the only one here), reporting phases through
// `progress`.
UpdateInstall runPatch(const Context& ctx, std::string_view kind, const std::vector<std::string>& items,
                       const std::function<void(std::string_view phase)>& progress);

// The intake of OS patch commands; each new verified one runs on a task of its own holding the
// install lock, reporting started, progress and result.
void handlePatch(TaskGroup& jobs, const Config& config, std::vector<PatchCommand> commands);

}  // namespace vlm
