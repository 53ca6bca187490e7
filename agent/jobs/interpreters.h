// The script languages: the one table of each language's interpreter programs, arguments and
// script file extension. The check of a command finds the interpreter; its run uses what was found.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/lib/error.h"

namespace vlm {

// A language's interpreter: the program found on the search path and how it is called.
struct Interpreter {
  std::string path;
  std::vector<std::string> fixedArgs;  // the arguments before the script path
  std::string extension;               // of the script file, ".sh"

  std::vector<std::string> arguments(const std::string& scriptPath) const;
};

// The interpreter of `language`: the first of its programs found on the search path. An unknown
// language, or one with none of its programs here, is "<language> is not available on this
// computer".
Result<Interpreter> interpreter(std::string_view language);

}  // namespace vlm
