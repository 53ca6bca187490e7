// The operating-system facilities whose calls differ between systems: watching a child for its
// end, a descriptor that wakes a poll, the program's own file, close-on-exec pipes and sockets, and
// the texts of error numbers and signals. Everything above this unit uses only portable calls; each
// system's variant lives in its own os_<system>.cpp.
#pragma once

#include <sys/types.h>

#include <string>

#include "agent/lib/error.h"
#include "agent/lib/fd.h"

namespace vlm::os {

// The text of an error number, as "No such file or directory"; "errno N" when the system has none.
std::string errorText(int err);

// The text of a signal, as "Killed"; empty when the system has none.
std::string signalText(int sig);

// The running program's file as the system knows it; empty when it cannot say.
std::string executablePath();

// A pipe whose two ends are close-on-exec from the start, so that a child started meanwhile on
// another thread never inherits them. Gives 0 or the error number.
int makePipe(Fd& readEnd, Fd& writeEnd);

// A socket that is close-on-exec from the start; invalid with errno set when it cannot be made.
Fd makeSocket(int domain, int type, int protocol);

// Asks the kernel to hold partial TCP segments of `socketFd` while `on`, so that a run of small
// writes leaves in full segments; releasing sends what is held. Does nothing where the system has
// no such option.
void holdPartialSegments(int socketFd, bool on);

// Has the allocator serve large blocks (picture and file messages, up to some MiB) from memory it
// keeps rather than from fresh mappings that the kernel zeroes page by page on each first touch.
// Once per process; nothing where the system's allocator has no such choice.
void reuseLargeBlocks();

// A descriptor for poll() that turns readable on wake() and stays so until clear(). wake() may be
// called from any thread, also while another thread polls.
class Waker {
 public:
  static Result<Waker> make();

  Waker() = default;  // wakes nothing until replaced by a made one
  Waker(Waker&&) noexcept = default;
  Waker& operator=(Waker&&) noexcept = default;

  int fd() const { return read_.get(); }
  void wake() const;
  void clear() const;

 private:
  Fd read_;
  Fd write_;  // a second descriptor where the system needs one
};

// Names one child process for as long as it is not reaped: fd() turns readable when the child has
// ended, and signal() can never reach a later process that got the same process ID.
class ChildWatch {
 public:
  static Result<ChildWatch> open(pid_t pid);

  ChildWatch() = default;
  ChildWatch(ChildWatch&&) noexcept = default;
  ChildWatch& operator=(ChildWatch&&) noexcept = default;

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  Error signal(int sig) const;
  void reset() { fd_.reset(); }

 private:
  Fd fd_;
};

}  // namespace vlm::os
