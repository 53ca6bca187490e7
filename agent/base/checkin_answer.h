// The check-in answer as the server sends it: the records that the check-in loop decodes and that
// the subsystems read (the release, the uninstall protection, the job lists, decoded once).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/job_commands.h"
#include "agent/lib/error.h"
#include "agent/lib/json.h"

namespace vlm {

// The current agent release (and the helper app's, in `app`).
struct updateInfo {
  std::string version;
  std::string file;
  std::string sha256;
  std::int64_t size = 0;
  std::string sig;
  std::shared_ptr<updateInfo> app;
};
constexpr auto jsonFields(const updateInfo*) {
  using json::field;
  return std::tuple{field("version", &updateInfo::version), field("file", &updateInfo::file),
                    field("sha256", &updateInfo::sha256),   field("size", &updateInfo::size),
                    field("sig", &updateInfo::sig),         field("app", &updateInfo::app, json::omitEmpty)};
}

struct UninstallProtection {
  bool locked = false;
  std::string code_hash;
};
constexpr auto jsonFields(const UninstallProtection*) {
  using json::field;
  return std::tuple{field("locked", &UninstallProtection::locked), field("code_hash", &UninstallProtection::code_hash)};
}

struct CheckinAnswer {
  std::int64_t interval = 0;
  std::optional<updateInfo> agent;
  std::optional<UninstallProtection> uninstall;
  JobItems<ScriptCommand> commands;
  std::vector<std::string> cancels;
  JobItems<DiscoverCommand> discover;
  JobItems<UpdatesCommand, PatchCommand> updates;  // update installs and OS patches share the list
  JobItems<RestartPrompt> restarts;
  JobItems<AppsCommand> apps;
  JobItems<FileCommand> files;
  json::Raw watch;
  std::optional<std::vector<std::string>> escrowed;
};
constexpr auto jsonFields(const CheckinAnswer*) {
  using json::field;
  using A = CheckinAnswer;
  return std::tuple{field("interval", &A::interval), field("agent", &A::agent),       field("uninstall", &A::uninstall),
                    field("commands", &A::commands), field("cancels", &A::cancels),   field("discover", &A::discover),
                    field("updates", &A::updates),   field("restarts", &A::restarts), field("apps", &A::apps),
                    field("files", &A::files),       field("watch", &A::watch),       field("escrowed", &A::escrowed)};
}

// "the server does not accept this device's token": the answer to a check-in was 401.
extern const Error tokenRejected;

}  // namespace vlm
