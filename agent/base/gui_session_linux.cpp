// On this system the console is an X display: its owner is the owner of the display's socket, and
// a program joins the session through DISPLAY and XAUTHORITY.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "agent/base/gui_session.h"


namespace vlm {

namespace {

// The display number of $DISPLAY (":0", ":1.0"), else the lowest one that has a socket.
std::optional<int> displayNumber(const GuiSessionPlaces& places) {
  if (const char* d = std::getenv("DISPLAY"); d && d[0] == ':') {
    char* end = nullptr;
    long n = std::strtol(d + 1, &end, 10);
    if (end != d + 1 && n >= 0) return static_cast<int>(n);
  }
  std::optional<int> lowest;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(places.x11SocketDir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() < 2 || name[0] != 'X') continue;
    char* end = nullptr;
    long n = std::strtol(name.c_str() + 1, &end, 10);
    if (*end != '\0' || n < 0) continue;
    if (!lowest || n < *lowest) lowest = static_cast<int>(n);
  }
  return lowest;
}

}  // namespace

int consoleUID(const GuiSessionPlaces& places) {
  auto n = displayNumber(places);
  if (!n) return -1;
  struct stat st;
  std::string socket = places.x11SocketDir + "/X" + std::to_string(*n);
  if (::stat(socket.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_uid);
}

ProcessSpec asUser(const GuiSessionPlaces& places, int uid, const std::string& program,
                   const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  std::vector<std::string> env =
      environment([](std::string_view name) { return name == "DISPLAY" || name == "XAUTHORITY"; });
  auto n = displayNumber(places);
  env.push_back(":" + std::to_string(n.value_or(0)));
  env.back().insert(0, "DISPLAY=");
  // The user's own authority file, else the one this process was given.
  std::string authority;
  if (struct passwd* pw = ::getpwuid(static_cast<uid_t>(uid)); pw && pw->pw_dir) {
    std::string candidate = std::string(pw->pw_dir) + "/.Xauthority";
    if (::access(candidate.c_str(), R_OK) == 0) authority = candidate;
  }
  if (authority.empty())
    if (const char* x = std::getenv("XAUTHORITY")) authority = x;
  if (!authority.empty()) env.push_back("XAUTHORITY=" + authority);
  spec.env = std::move(env);
  return spec;
}

}  // namespace vlm
