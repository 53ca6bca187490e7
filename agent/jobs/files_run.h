// File runs: an approved file is downloaded from the server and checked against its signed size
// and SHA-256. Running files is not available on this system, so the run ends there; the
// downloaded copy never outlives the job.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "agent/base/job_commands.h"
#include "agent/base/config.h"
#include "agent/jobs/apps.h"
#include "agent/jobs/envelope.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/tasks.h"

namespace vlm {

inline constexpr std::chrono::minutes downloadLimit{30};
// Bytes of a run's output kept in its result.
inline constexpr std::size_t fileOutputTail = 4000;

// The local copy of a command's file: the "files" folder of the data directory, the run ID and the
// lower-cased extension of the file's name.
std::string fileRunPath(const FileCommand& command);

// Downloads the command's file into `path` and checks its size and digest; a copy that differs is
// deleted.
Error download(const Context& ctx, const Config& config, const FileCommand& command, const std::string& path);

// Downloads, verifies and (where this system could) runs the file; the local copy is deleted in
// every case before it returns.
AppResult fetchAndRun(const Context& ctx, const Config& config, const FileCommand& command);

void handleFiles(TaskGroup& jobs, const Config& config, std::vector<FileCommand> commands);

}  // namespace vlm
