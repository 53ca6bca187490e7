// The script runner: an approved script runs as root with its language's fixed interpreter, under
// its time limit, with capped output, reporting accepted, started and result events.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/job_commands.h"
#include "agent/base/config.h"
#include "agent/jobs/envelope.h"
#include "agent/jobs/interpreters.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/tasks.h"

namespace vlm {

// Bytes kept of each of a script's standard output and standard error.
inline constexpr std::size_t scriptOutputCap = 262'144;

// One run of a verified command, on the caller's task: accepted, then started (or a failed
// result), then exactly one result. The temporary folder is gone when it returns.
void runScript(const Context& ctx, const Config& config, const ScriptCommand& command);
// The same with the interpreter that the command's check found (or the reason it found none).
void runScript(const Context& ctx, const Config& config, const ScriptCommand& command,
               const Result<Interpreter>& interpreter);

// Where runs make their temporary folders: the system's temporary folder while `base` is empty.
// For tests, which cannot change TMPDIR while other threads read the environment.
void setScriptFolderBase(std::string base);

// The intake of scripts: cancels first (a run that is not here answers "cancel_ack"), then each new
// command that verifies starts runScript on a task of `jobs`. Scripts run side by side. A command
// offered again after it ran gets its kept result once more.
void handleScripts(TaskGroup& jobs, const Config& config, std::vector<ScriptCommand> commands,
                   std::vector<std::string> cancels);

}  // namespace vlm
