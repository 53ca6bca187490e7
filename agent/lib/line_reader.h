// Reads a descriptor line by line on the calling task, and can be stopped from any other task: a
// reader blocked on a terminal or a pipe that nobody closes still ends when asked to.
#pragma once

#include <cstddef>
#include <string>

#include "agent/lib/error.h"
#include "agent/lib/os.h"

namespace vlm {

namespace errors {
// The input ended: the other side closed it, or stop() was called. Message "end of input".
extern const Error endOfInput;
// A line was longer than the reader's limit. Message "line too long".
extern const Error lineTooLong;
}  // namespace errors

class LineReader {
 public:
  // Reads `fd`, which it does not own, and refuses lines of more than `maxLine` bytes.
  static Result<LineReader> open(int fd, std::size_t maxLine);

  LineReader(LineReader&&) noexcept = default;
  LineReader& operator=(LineReader&&) noexcept = default;

  // The next line without its line end (a "\r" before it is kept). The last text before the end
  // of input counts as a line when it is not empty. Fails with errors::endOfInput at the end or
  // after stop(), errors::lineTooLong, or the read's error.
  Result<std::string> next();

  // Makes a blocked next(), and every later one, fail with errors::endOfInput. Safe from any task.
  void stop() const { waker_.wake(); }

 private:
  LineReader(int fd, std::size_t maxLine, os::Waker waker) : fd_(fd), maxLine_(maxLine), waker_(std::move(waker)) {}

  int fd_;
  std::size_t maxLine_;
  os::Waker waker_;
  std::string buf_;
  bool ended_ = false;
};

}  // namespace vlm
