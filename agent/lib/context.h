// Cancellation trees with optional deadlines. A Context is a cheap, copyable handle; every copy sees
// the same state. Children end with their parent and share its clock: the root of a tree carries the
// Clock that its deadlines, waits and sleeps run on. Blocking operations take a Context and return
// early with its error; resources register a callback so that an ending context closes the socket
// or kills the process that a task is blocked on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "agent/lib/clock.h"
#include "agent/lib/error.h"

namespace vlm {

class Context;

// Ends a context made by withCancel/withTimeout/withDeadline. Cancels on destruction unless it was
// moved from, so a scope that made a child context cannot leak it.
class Canceler {
 public:
  Canceler() = default;
  Canceler(Canceler&&) noexcept = default;
  Canceler& operator=(Canceler&& other) noexcept;
  Canceler(const Canceler&) = delete;
  Canceler& operator=(const Canceler&) = delete;
  ~Canceler();

  // Ends the context with errors::canceled; later calls do nothing.
  void cancel() const;

 private:
  friend std::pair<Context, Canceler> withCancel(const Context&);
  friend std::pair<Context, Canceler> withDeadline(const Context&, Clock::time_point);
  explicit Canceler(std::shared_ptr<void> state) : state_(std::move(state)) {}
  std::shared_ptr<void> state_;
};

// While alive, keeps a callback registered on a context; destroying it unregisters the callback
// and, if the callback is running on another thread, waits for it to return.
class OnDone {
 public:
  OnDone() = default;
  OnDone(OnDone&&) noexcept = default;
  OnDone& operator=(OnDone&&) noexcept = default;

 private:
  friend class Context;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit OnDone(std::unique_ptr<Callback> cb) : cb_(std::move(cb)) {}
  std::unique_ptr<Callback> cb_;
};

class Context {
 public:
  using time_point = Clock::time_point;
  using duration = Clock::duration;

  // A context that never ends, on the real clock. Only process entry points use it.
  static Context background();
  // A context that never ends, on `clock`, which must outlive every context made from it.
  static Context root(Clock& clock);

  // The clock of this context's tree.
  Clock& clock() const;

  // True once the context has ended.
  bool done() const;

  // No error while running; errors::canceled or errors::deadlineExceeded once ended.
  Error err() const;

  // The deadline, if this context or an ancestor has one.
  std::optional<time_point> deadline() const;

  // Time left until the deadline (zero when passed); none without a deadline.
  std::optional<duration> remaining() const;

  // Runs `fn` once when the context ends: at once on this thread if it already has, else on the
  // thread that ends it. Keep the callback short; it must not throw.
  [[nodiscard]] OnDone onDone(std::function<void()> fn) const;

  // Blocks until the context ends.
  void wait() const;

  struct State;

 private:
  friend std::pair<Context, Canceler> withCancel(const Context&);
  friend std::pair<Context, Canceler> withDeadline(const Context&, time_point);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A child that ends when its parent does or when the Canceler cancels it.
std::pair<Context, Canceler> withCancel(const Context& parent);
// A child that also ends with errors::deadlineExceeded when the tree's clock reaches `deadline` (or at
// its parent's deadline, if earlier).
std::pair<Context, Canceler> withDeadline(const Context& parent, Context::time_point deadline);
// withDeadline at the clock's now + `timeout`.
std::pair<Context, Canceler> withTimeout(const Context& parent, Context::duration timeout);

// No error when `ctx` has ended or `err` is a cancellation; otherwise `err` unchanged. Tells an
// orderly end from a failure.
Error endErr(const Context& ctx, const Error& err);

}  // namespace vlm
