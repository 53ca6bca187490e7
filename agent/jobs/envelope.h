// The signed command envelope: the seven command records, the canonical text that the console
// signs for each, and the checks every command passes before anything runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/lib/error.h"
#include "agent/lib/json.h"

namespace vlm {

// The command key that every signed job must be signed with: 44 base64 characters, or empty when
// this agent trusts no command. Starts as the build setting.
std::string commandKey();
// Replaces the command key (tests sign with a key of their own).
void setCommandKey(std::string key);

using WallTime = std::chrono::system_clock::time_point;

struct ScriptCommand {
  static constexpr std::string_view kindType = "agent.script.command";
  std::string type;
  std::int64_t schema_version = 0;
  std::string command_id;
  std::string run_id;
  std::string run_target_id;
  std::string device_id;
  std::string language;
  std::string code;  // standard base64 of the script
  std::string content_sha256;
  std::string run_as;
  std::int64_t timeout_seconds = 0;
  bool may_reboot = false;
  std::map<std::string, std::string> inputs;
  std::string not_before_utc;
  std::string expires_at_utc;
  std::string server_signature;
};
constexpr auto jsonFields(const ScriptCommand*) {
  using json::field;
  using C = ScriptCommand;
  return std::tuple{field("type", &C::type),
                    field("schema_version", &C::schema_version),
                    field("command_id", &C::command_id),
                    field("run_id", &C::run_id),
                    field("run_target_id", &C::run_target_id),
                    field("device_id", &C::device_id),
                    field("language", &C::language),
                    field("code", &C::code),
                    field("content_sha256", &C::content_sha256),
                    field("run_as", &C::run_as),
                    field("timeout_seconds", &C::timeout_seconds),
                    field("may_reboot", &C::may_reboot),
                    field("inputs", &C::inputs),
                    field("not_before_utc", &C::not_before_utc),
                    field("expires_at_utc", &C::expires_at_utc),
                    field("server_signature", &C::server_signature)};
}

struct AppsCommand {
  static constexpr std::string_view kindType = "agent.apps.command";
  std::string type;
  std::string command_id;
  std::string target_id;
  std::string device_id;
  std::string action;  // "install", "upgrade" or "remove"
  std::string package_id;
  std::string version;
  std::string product_code;
  std::string not_before_utc;
  std::string expires_at_utc;
  std::string server_signature;
};
constexpr auto jsonFields(const AppsCommand*) {
  using json::field, json::omitEmpty;
  using C = AppsCommand;
  return std::tuple{field("type", &C::type),
                    field("command_id", &C::command_id),
                    field("target_id", &C::target_id),
                    field("device_id", &C::device_id),
                    field("action", &C::action),
                    field("package_id", &C::package_id, omitEmpty),
                    field("version", &C::version, omitEmpty),
                    field("product_code", &C::product_code, omitEmpty),
                    field("not_before_utc", &C::not_before_utc),
                    field("expires_at_utc", &C::expires_at_utc),
                    field("server_signature", &C::server_signature)};
}

struct DiscoverCommand {
  static constexpr std::string_view kindType = "agent.discover.command";
  std::string type;
  std::string command_id;
  std::string job_id;
  std::string device_id;
  bool snmp = false;
  std::string not_before_utc;
  std::string expires_at_utc;
  std::string server_signature;
};
constexpr auto jsonFields(const DiscoverCommand*) {
  using json::field;
  using C = DiscoverCommand;
  return std::tuple{field("type", &C::type),
                    field("command_id", &C::command_id),
                    field("job_id", &C::job_id),
                    field("device_id", &C::device_id),
                    field("snmp", &C::snmp),
                    field("not_before_utc", &C::not_before_utc),
                    field("expires_at_utc", &C::expires_at_utc),
                    field("server_signature", &C::server_signature)};
}

struct FileCommand {
  static constexpr std::string_view kindType = "agent.file.run";
  std::string type;
  std::string command_id;
  std::string run_id;
  std::string device_id;
  std::string file_id;
  std::string sha256;
  std::int64_t size = 0;  // bytes
  std::string name;
  std::vector<std::string> args;
  std::string not_before_utc;
  std::string expires_at_utc;
  std::string server_signature;
};
constexpr auto jsonFields(const FileCommand*) {
  using json::field;
  using C = FileCommand;
  return std::tuple{field("type", &C::type),
                    field("command_id", &C::command_id),
                    field("run_id", &C::run_id),
                    field("device_id", &C::device_id),
                    field("file_id", &C::file_id),
                    field("sha256", &C::sha256),
                    field("size", &C::size),
                    field("name", &C::name),
                    field("args", &C::args),
                    field("not_before_utc", &C::not_before_utc),
                    field("expires_at_utc", &C::expires_at_utc),
                    field("server_signature", &C::server_signature)};
}

struct PatchCommand {
  static constexpr std::string_view kindType = "agent.patch.command";
  std::string type;
  std::string command_id;
  std::string target_id;
  std::string device_id;
  std::string kind;
  std::vector<std::string> items;
  std::string not_before_utc;
  std::string expires_at_utc;
  std::string server_signature;
};
constexpr auto jsonFields(const PatchCommand*) {
  using json::field;
  using C = PatchCommand;
  return std::tuple{field("type", &C::type),
                    field("command_id", &C::command_id),
                    field("target_id", &C::target_id),
                    field("device_id", &C::device_id),
                    field("kind", &C::kind),
                    field("items", &C::items),
                    field("not_before_utc", &C::not_before_utc),
                    field("expires_at_utc", &C::expires_at_utc),
                    field("server_signature", &C::server_signature)};
}

struct RestartPrompt {
  static constexpr std::string_view kindType = "agent.restart.prompt";
  std::string type;
  std::string prompt_id;
  std::string device_id;
  std::string reason;
  std::string deadline_utc;
  std::int64_t defers_max = 0;
  std::int64_t defers_used = 0;  // not signed: the server counts postponements
  std::string expires_at_utc;
  std::string server_signature;
};
constexpr auto jsonFields(const RestartPrompt*) {
  using json::field;
  using C = RestartPrompt;
  return std::tuple{field("type", &C::type),
                    field("prompt_id", &C::prompt_id),
                    field("device_id", &C::device_id),
                    field("reason", &C::reason),
                    field("deadline_utc", &C::deadline_utc),
                    field("defers_max", &C::defers_max),
                    field("defers_used", &C::defers_used),
                    field("expires_at_utc", &C::expires_at_utc),
                    field("server_signature", &C::server_signature)};
}

struct UpdatesCommand {
  static constexpr std::string_view kindType = "agent.updates.command";
  std::string type;
  std::string command_id;
  std::string target_id;
  std::string device_id;
  std::vector<std::string> update_ids;
  std::string not_before_utc;
  std::string expires_at_utc;
  std::string server_signature;
};
constexpr auto jsonFields(const UpdatesCommand*) {
  using json::field;
  using C = UpdatesCommand;
  return std::tuple{field("type", &C::type),
                    field("command_id", &C::command_id),
                    field("target_id", &C::target_id),
                    field("device_id", &C::device_id),
                    field("update_ids", &C::update_ids),
                    field("not_before_utc", &C::not_before_utc),
                    field("expires_at_utc", &C::expires_at_utc),
                    field("server_signature", &C::server_signature)};
}

// The canonical signed text: the kind's tag and its signed fields joined by "|". Texts are used
// as received, integers in decimal, booleans as "true"/"false". A script's body is not in it; it is
// bound through content_sha256.
std::string signedBytes(const ScriptCommand& c);
std::string signedBytes(const AppsCommand& c);
std::string signedBytes(const DiscoverCommand& c);
std::string signedBytes(const FileCommand& c);
std::string signedBytes(const PatchCommand& c);
std::string signedBytes(const RestartPrompt& c);
std::string signedBytes(const UpdatesCommand& c);

// Limits of the kind-specific checks.
inline constexpr std::chrono::seconds clockSkewAllowed{120};
inline constexpr std::int64_t maxScriptSeconds = 14'400;
inline constexpr std::int64_t maxFileBytes = 104'857'600;
inline constexpr std::size_t maxFileArgs = 20;
inline constexpr std::size_t maxPatchItems = 200;
inline constexpr std::size_t maxUpdateIDs = 100;
inline constexpr std::int64_t maxDefers = 3;
inline constexpr std::size_t maxPromptReason = 200;

// Each check of a command, stopping at the first failure: the command key, the signature, the
// device, the validity window, then the kind's own rules. The error's text is the reason that is
// reported to the server. Pure apart from the script's interpreter lookup.
Error verifyCommand(const ScriptCommand& c, std::string_view deviceID, WallTime now);
Error verifyApps(const AppsCommand& c, std::string_view deviceID, WallTime now);
Error verifyDiscover(const DiscoverCommand& c, std::string_view deviceID, WallTime now);
Error verifyFile(const FileCommand& c, std::string_view deviceID, WallTime now);
Error verifyPatch(const PatchCommand& c, std::string_view deviceID, WallTime now);
Error verifyRestart(const RestartPrompt& c, std::string_view deviceID, WallTime now);
Error verifyUpdates(const UpdatesCommand& c, std::string_view deviceID, WallTime now);

}  // namespace vlm
