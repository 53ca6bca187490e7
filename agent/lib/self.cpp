#include "agent/lib/self.h"

#include <unistd.h>

#include <climits>

#include <fmt/format.h>

#include "agent/lib/os.h"

namespace vlm {

namespace {
std::string startPath;
std::string firstWord;
}

void rememberStart(const char* argv0) {
  std::string_view p = argv0 ? argv0 : "";
  firstWord = p;
  if (p.find('/') == std::string_view::npos) {
    // Started through the search path: the executable itself says where it is.
    startPath = os::executablePath();
    return;
  }
  if (p.front() == '/') {
    startPath = p;
    return;
  }
  if (p.starts_with("./")) p.remove_prefix(2);
  char cwd[PATH_MAX];
  startPath = ::getcwd(cwd, sizeof cwd) ? fmt::format("{}/{}", cwd, p) : std::string();
}

std::string ownPath() { return startPath; }

std::string startWord() { return firstWord; }

}  // namespace vlm
