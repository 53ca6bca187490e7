// runOut: runs a system tool under a time limit with its standard output and standard error
// captured together, in the order written.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "agent/lib/context.h"
#include "agent/lib/error.h"

namespace vlm {

struct OutResult {
  std::string output;  // standard output and standard error together
  // 0 on success, the exit status of a non-zero exit, -1 for a signal, a time-out or a failed start.
  int exitCode = -1;
  Error err;
};

// Runs `program` (a path, or a name looked up on the search path) with `args`; the environment is
// the service's followed by `extraEnv` ("NAME=value"). When `limit` passes first the process and
// its group are killed and the result holds the output so far, -1 and "it did not finish in time".
OutResult runOut(std::chrono::milliseconds limit, const std::vector<std::string>& extraEnv, const std::string& program,
                 const std::vector<std::string>& args, const Context& ctx = Context::background());

}  // namespace vlm
