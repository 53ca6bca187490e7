// The signed command envelope: the canonical text that the console signs for each of the seven
// command records (agent/base/job_commands.h), and the checks every command passes before anything
// runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/base/job_commands.h"
#include "agent/jobs/interpreters.h"
#include "agent/lib/error.h"
#include "agent/lib/json.h"

namespace vlm {

// The command key that every signed job must be signed with: 44 base64 characters, or empty when
// this agent trusts no command. Starts as the build setting.
std::string commandKey();
// Replaces the command key (tests sign with a key of their own).
void setCommandKey(std::string key);

using WallTime = std::chrono::system_clock::time_point;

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

// verifyCommand, giving the interpreter that the script is to run with.
Result<Interpreter> verifyScript(const ScriptCommand& c, std::string_view deviceID, WallTime now);

}  // namespace vlm
