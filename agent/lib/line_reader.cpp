#include "agent/lib/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vlm {

namespace errors {
const Error endOfInput = Error::sentinel("end of input");
const Error lineTooLong = Error::sentinel("line too long");
}  // namespace errors

Result<LineReader> LineReader::open(int fd, std::size_t maxLine) {
  auto waker = os::Waker::make();
  if (!waker) return fail(waker.error());
  return LineReader(fd, maxLine, std::move(*waker));
}

Result<std::string> LineReader::next() {
  for (;;) {
    if (auto end = buf_.find('\n'); end != std::string::npos) {
      if (end > maxLine_) return fail(errors::lineTooLong);
      std::string line = buf_.substr(0, end);
      buf_.erase(0, end + 1);
      return line;
    }
    if (buf_.size() > maxLine_) return fail(errors::lineTooLong);
    if (ended_) {
      if (buf_.empty()) return fail(errors::endOfInput);
      return std::exchange(buf_, std::string());
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {waker_.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(os::errorText(errno)));
    }
    if (fds[1].revents) return fail(errors::endOfInput);
    if (!fds[0].revents) continue;
    char chunk[4096];
    ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(Error(os::errorText(errno)));
    }
    if (got == 0) ended_ = true;
    else buf_.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace vlm
