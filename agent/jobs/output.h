// Capturing the output of a job's process: capped buffers, and a copier that drains the pipes on
// a thread of its own so that a process never stalls on a full pipe.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/lib/chan.h"
#include "agent/lib/context.h"
#include "agent/lib/fd.h"
#include "agent/lib/os.h"

namespace vlm {

// Keeps at most `cap` bytes. A write that does not fit is cut to the room left and marks the
// buffer truncated; every write counts as fully done, so the writer never sees a broken pipe.
class CappedBuffer {
 public:
  explicit CappedBuffer(std::size_t cap) : cap_(cap) {}

  // Returns data.size(): the whole write, whatever was kept.
  std::size_t write(std::string_view data);
  std::string text() const;
  bool truncated() const;

 private:
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::string data_;
  bool truncated_ = false;
};

// Copies the read ends of pipes into sinks until every one has closed or stop() is called.
class OutputPump {
 public:
  using Sink = std::function<void(std::string_view)>;

  // One stream, or two (standard output and standard error).
  OutputPump(Fd fd, Sink sink);
  OutputPump(Fd fd1, Sink sink1, Fd fd2, Sink sink2);
  OutputPump(const OutputPump&) = delete;
  OutputPump& operator=(const OutputPump&) = delete;
  ~OutputPump();

  // Waits until every stream has closed (true), or `ctx` ends or `limit` passes (false).
  bool awaitClosed(const Context& ctx, std::optional<Clock::duration> limit = std::nullopt);
  // Stops copying and waits for the copier; what was read stays in the sinks.
  void stop();

 private:
  void begin();
  void copy();

  std::vector<std::pair<Fd, Sink>> streams_;
  os::Waker wake_;
  Signal closedSignal_;
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace vlm
