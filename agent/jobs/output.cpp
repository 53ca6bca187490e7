/*
 * Collects process output: a copier thread reads the pipes and hands the bytes to the sinks, which
 * therefore run on that thread. The streams are filled before the thread starts and closed after
 * it is joined, so they need no lock. The copier announces the end through closed_ and
 * closedSignal_, which awaitClosed watches.
 */
#include "agent/jobs/output.h"

#include <poll.h>

#include <cerrno>
#include <cstdint>

namespace vlm {

std::size_t CappedBuffer::write(std::string_view data) {
  std::lock_guard lock(mu_);
  // data_ never grows past cap_, so this cannot wrap. With a cap of 10 and 8 bytes held, a write
  // of 5 keeps 2.
  std::size_t room = cap_ - data_.size();
  if (data.size() > room) {
    data_.append(data.substr(0, room));
    truncated_ = true;
  } else {
    data_.append(data);
  }
  return data.size();
}

std::string CappedBuffer::text() const {
  std::lock_guard lock(mu_);
  return data_;
}

bool CappedBuffer::truncated() const {
  std::lock_guard lock(mu_);
  return truncated_;
}

OutputPump::OutputPump(Fd fd, Sink sink) {
  streams_.emplace_back(std::move(fd), std::move(sink));
  begin();
}

OutputPump::OutputPump(Fd fd1, Sink sink1, Fd fd2, Sink sink2) {
  streams_.emplace_back(std::move(fd1), std::move(sink1));
  streams_.emplace_back(std::move(fd2), std::move(sink2));
  begin();
}

void OutputPump::begin() {
  // Without a waker, stop() cannot interrupt the copier; it then ends with the pipes.
  if (auto w = os::Waker::make()) wake_ = std::move(*w);
  thread_ = std::thread([this] { copy(); });
}

OutputPump::~OutputPump() { stop(); }

void OutputPump::copy() {
  std::vector<bool> open(streams_.size(), true);
  std::size_t left = streams_.size();
  char buf[65536];
  while (left > 0) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    // The waker has slot 0, so the pipe in fds[j + 1] belongs to stream which[j]. Once stream 0
    // has closed, fds[1] is stream 1 and which[0] is 1.
    fds.push_back({wake_.fd(), POLLIN, 0});
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      if (!open[i]) continue;
      fds.push_back({streams_[i].first.get(), POLLIN, 0});
      which.push_back(i);
    }
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // closed_ stays false here, so a stopped pump is not reported as closed.
    if (fds[0].revents) return;  // stopped
    for (std::size_t j = 0; j < which.size(); ++j) {
      // A hang-up also leads to a read, which fetches what is left in the pipe before it returns
      // 0.
      if (!fds[j + 1].revents) continue;
      std::size_t i = which[j];
      ssize_t got = ::read(streams_[i].first.get(), buf, sizeof buf);
      if (got > 0) {
        streams_[i].second(std::string_view(buf, static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        open[i] = false;
        --left;
      }
    }
  }
  // Set before the signal, so that a woken waiter finds it true.
  closed_ = true;
  closedSignal_.send();
}

bool OutputPump::awaitClosed(const Context& ctx, std::optional<Clock::duration> limit) {
  // Fixed once, so repeated wake-ups do not extend the limit.
  auto until = limit ? std::optional(Clock::real().now() + *limit) : std::nullopt;
  for (;;) {
    if (closed_) return true;
    std::optional<Clock::duration> left;
    if (until) {
      left = *until - Clock::real().now();
      if (*left <= Clock::duration::zero()) return closed_;
    }
    Woken w = waitFirst(ctx, {&closedSignal_}, left);
    if (w.kind != Woken::source) return closed_;
  }
}

void OutputPump::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (!thread_.joinable()) return;
  wake_.wake();
  thread_.join();
  for (auto& s : streams_) s.first.reset();
}

}  // namespace vlm
