#include "agent/base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/chrono.h>

#include "agent/base/config.h"
#include "agent/lib/text.h"

namespace vlm {

namespace {
std::mutex logMu;
std::atomic<bool> toFile{false};

std::string stampedLine(std::string_view message) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string line = fmt::format("{:%Y-%m-%d %H:%M:%S}Z ", now);
  // Messages carry texts from the server, tools and scripts: a line end or an escape sequence in
  // them must not forge a line or reach a terminal that shows the log.
  line.append(escapeControls(message));
  line.push_back('\n');
  return line;
}

void writeAll(int fd, const std::string& line) {
  // One write keeps the line whole: O_APPEND makes it atomic against other processes.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}
}  // namespace

void logToFile() { toFile = true; }
bool loggingToFile() { return toFile; }

void logLine(std::string_view message) {
  std::string line = stampedLine(message);
  std::lock_guard lock(logMu);
  if (!toFile) {
    writeAll(STDERR_FILENO, line);
    return;
  }
  std::string path = dataPath("agent.log");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > logRotateBytes) {
    std::string older = path + ".1";
    ::unlink(older.c_str());
    ::rename(path.c_str(), older.c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeAll(fd, line);
  ::close(fd);
}

}  // namespace vlm
