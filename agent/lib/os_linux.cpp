#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "agent/lib/os.h"

#include <malloc.h>

#include <mutex>

namespace vlm::os {

void reuseLargeBlocks() {
  static std::once_flag once;
  std::call_once(once, [] {
    // glibc maps blocks above 128 KiB afresh each time and gives freed heap back above 128 KiB.
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
  });
}


// glibc 2.36 declares the pidfd calls without C linkage for C++, so they are made as system calls.
namespace {
// The kernel sets close-on-exec on a pidfd by itself, so no flag is needed.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }
}  // namespace

std::string errorText(int err) {
  const char* text = ::strerrordesc_np(err);
  return text ? text : fmt::format("errno {}", err);
}

std::string signalText(int sig) {
  const char* text = ::sigdescr_np(sig);
  return text ? text : std::string();
}

std::string executablePath() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

int makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return 0;
}

Fd makeSocket(int domain, int type, int protocol) { return Fd(::socket(domain, type | SOCK_CLOEXEC, protocol)); }

void holdPartialSegments(int socketFd, bool on) {
  int value = on ? 1 : 0;
  // A refusal only costs segment sizes, never data.
  (void)::setsockopt(socketFd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

Result<Waker> Waker::make() {
  Waker w;
  w.read_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!w.read_) return fail(fmt::format("eventfd: {}", errorText(errno)));
  return w;
}

void Waker::wake() const {
  std::uint64_t one = 1;
  (void)!::write(read_.get(), &one, sizeof one);
}

void Waker::clear() const {
  // One read takes the whole count and zeroes it, say 3 after three wakes; with nothing pending,
  // EFD_NONBLOCK makes it return at once.
  std::uint64_t n;
  (void)!::read(read_.get(), &n, sizeof n);
}

Result<ChildWatch> ChildWatch::open(pid_t pid) {
  ChildWatch w;
  // The child must still be unreaped here, or the ID could already name another process.
  w.fd_.reset(pidfdOpen(pid));
  if (!w.fd_) return fail(errorText(errno));
  return w;
}

Error ChildWatch::signal(int sig) const {
  if (pidfdSendSignal(fd_.get(), sig) != 0) return Error(errorText(errno));
  return {};
}

}  // namespace vlm::os
