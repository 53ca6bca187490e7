/*
 * Turns a language name into a program on this computer and the way to call it. interpreter()
 * finds the language's row, tries its programs through lookPath and copies the row's arguments and
 * extension into the result. The caller then adds the script path with arguments().
 */
#include "agent/jobs/interpreters.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "agent/lib/text.h"

namespace vlm {

namespace {

struct Language {
  std::string_view name;
  std::vector<std::string_view> programs;  // tried in this order
  std::vector<std::string> fixedArgs;
  std::string_view extension;
};

// Built on the first call and never changed, so the row pointers that findLanguage returns stay
// valid.
const std::vector<Language>& languages() {
  static const std::vector<Language> table = {
      {"zsh", {"zsh"}, {}, ".sh"},
      {"bash", {"bash"}, {}, ".sh"},
      {"python", {"python3", "python", "py.exe"}, {}, ".py"},
      {"powershell",
       {"powershell.exe", "powershell"},
       {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"},
       ".ps1"},
      {"powershell7", {"pwsh.exe", "pwsh"}, {"-NoProfile", "-NonInteractive", "-File"}, ".ps1"},
  };
  return table;
}

// The match is exact: "bash" is found, "Bash" is not.
const Language* findLanguage(std::string_view name) {
  for (const Language& l : languages()) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

// The first executable file named `name` in the search path. Relative entries are skipped: the
// service runs as root, and a path relative to its working folder is not one it chose.
std::optional<std::string> lookPath(std::string_view name) {
  const char* path = ::getenv("PATH");
  if (!path) return std::nullopt;
  for (std::string_view dir : split(path, ':')) {
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    struct stat st;
    // stat follows symbolic links, so a link to a program counts. The regular-file test is needed
    // because folders usually carry the execute bit too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> Interpreter::arguments(const std::string& scriptPath) const {
  std::vector<std::string> args = fixedArgs;
  // The script path must come last: "-File" takes the argument after it as the script.
  args.push_back(scriptPath);
  return args;
}

Result<Interpreter> interpreter(std::string_view language) {
  if (const Language* l = findLanguage(language)) {
    for (std::string_view program : l->programs) {
      if (auto path = lookPath(program)) return Interpreter{*path, l->fixedArgs, std::string(l->extension)};
    }
  }
  return fail(fmt::format("{} is not available on this computer", language));
}

}  // namespace vlm
