// A named pipe that a child process writes a line into (`echo $$ > path`), made and opened before the
// child starts, so that a test waits for the line instead of looking for a file again and again.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace vlm::testing {

class LinePipe {
 public:
  // Opened for reading and writing, so that it never reports an end while no writer has come yet
  // and a writer's open never blocks.
  explicit LinePipe(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) == 0) fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  ~LinePipe() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  LinePipe(const LinePipe&) = delete;
  LinePipe& operator=(const LinePipe&) = delete;

  const std::string& path() const { return path_; }

  // The first line written (without its line end); none when no whole line came within `limit`.
  std::optional<std::string> await(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (fd_ >= 0) {
      if (auto end = got_.find('\n'); end != std::string::npos) return got_.substr(0, end);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) got_.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string got_;
};

}  // namespace vlm::testing
