// The script runner: an approved script runs as root with its language's fixed interpreter, under
// its time limit, with capped output, reporting accepted, started and result events.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/checkin_answer.h"
#include "agent/base/config.h"
#include "agent/jobs/envelope.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/tasks.h"

namespace vlm {

// Bytes kept of each of a script's standard output and standard error.
inline constexpr std::size_t scriptOutputCap = 262'144;

// A language's interpreter: the program found on the search path and how it is called.
struct Interpreter {
  std::string path;
  std::vector<std::string> fixedArgs;  // the arguments before the script path

  std::vector<std::string> arguments(const std::string& scriptPath) const;
};

// The interpreter of `language`: the first of its programs found on the search path. An unknown
// language, or one with none of its programs here, is "<language> is not available on this
// computer".
Result<Interpreter> interpreter(std::string_view language);

// One run of a verified command, on the caller's task: accepted, then started (or a failed
// result), then exactly one result. The temporary folder is gone when it returns.
void runScript(const Context& ctx, const Config& config, const ScriptCommand& command);

// The intake of scripts: cancels first (a run that is not here answers "cancel_ack"), then each new
// command that verifies starts runScript on a task of `jobs`. Scripts run side by side. A command
// offered again after it ran gets its kept result once more.
void handleScripts(TaskGroup& jobs, const Config& config, JobList commands, std::vector<std::string> cancels);

}  // namespace vlm
