/*
 * Builds the context tree on stop sources: each state holds one, and a child of a cancelable
 * parent registers a callback on the parent's. Cancelling, a deadline timer and a parent's end all
 * go through State::end, which records the reason and then requests the stop, and that in turn
 * runs the children's callbacks. Roots never end, so their children need no link.
 */
#include "agent/lib/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace vlm {

namespace {
enum Reason : int { running = 0, canceledReason = 1, deadlineReason = 2 };
}

struct Context::State {
  explicit State(Clock& c) : clock(c) {}
  ~State();

  std::stop_source source;
  std::atomic<int> reason{running};
  Clock& clock;
  std::optional<time_point> deadline;
  // Keeps the link to the parent alive as long as this state; unregisters on destruction.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink;
  // This state's own deadline timer on the clock; cancelled by id, which is harmless once it fired.
  std::optional<Clock::TimerId> timer;
  bool cancelable = true;

  // The first reason wins and later calls change nothing. It is stored before the stop is
  // requested, so whoever sees done() or runs as a stop callback also finds the reason set.
  void end(Reason why) {
    int expected = running;
    if (reason.compare_exchange_strong(expected, why)) source.request_stop();
  }
};

namespace {

// If the parent has already ended, the callback runs while it is being registered, so the child
// comes back ended with the parent's reason. The child owns this callback; a strong pointer to the
// child inside it would be a cycle that keeps the child alive for good.
std::shared_ptr<Context::State> makeChild(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>(parent->clock);
  child->deadline = parent->deadline;
  if (!parent->cancelable) return child;
  std::weak_ptr<Context::State> weak = child;
  std::weak_ptr<Context::State> weakParent = parent;
  child->parentLink = std::make_unique<std::stop_callback<std::function<void()>>>(
      parent->source.get_token(), std::function<void()>([weak, weakParent] {
        auto c = weak.lock();
        auto p = weakParent.lock();
        if (c && p) c->end(static_cast<Reason>(p->reason.load()));
      }));
  return child;
}

std::shared_ptr<Context::State> makeRoot(Clock& clock) {
  auto s = std::make_shared<Context::State>(clock);
  s->cancelable = false;
  return s;
}

}  // namespace

Context::State::~State() {
  if (timer) clock.cancelTimer(*timer);
}

Canceler& Canceler::operator=(Canceler&& other) noexcept {
  if (this != &other) {
    // Ends the context held so far, which would otherwise lose its canceler without being
    // cancelled.
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

Canceler::~Canceler() { cancel(); }

void Canceler::cancel() const {
  if (state_) static_cast<Context::State*>(state_.get())->end(canceledReason);
}

Context Context::background() {
  static const std::shared_ptr<State> root = makeRoot(Clock::real());
  return Context(root);
}

Context Context::root(Clock& clock) { return Context(makeRoot(clock)); }

Clock& Context::clock() const { return s_->clock; }

bool Context::done() const { return s_->source.stop_requested(); }

Error Context::err() const {
  if (!done()) return {};
  return s_->reason.load() == deadlineReason ? errors::deadlineExceeded : errors::canceled;
}

std::optional<Context::time_point> Context::deadline() const { return s_->deadline; }

std::optional<Context::duration> Context::remaining() const {
  if (!s_->deadline) return std::nullopt;
  auto left = *s_->deadline - s_->clock.now();
  return left > duration::zero() ? left : duration::zero();
}

OnDone Context::onDone(std::function<void()> fn) const {
  return OnDone(std::make_unique<OnDone::Callback>(s_->source.get_token(), std::move(fn)));
}

void Context::wait() const {
  Waiter waiter;
  // Register before locking: on an ended context the callback runs right here and takes waiter.mu
  // itself. Declared after `waiter`, `reg` is destroyed first and waits for a running callback, so
  // wake() never touches a dead waiter.
  OnDone reg = onDone([&waiter] { waiter.wake(); });
  std::unique_lock lock(waiter.mu);
  waiter.cv.wait(lock, [&] { return waiter.woken; });
}

std::pair<Context, Canceler> withCancel(const Context& parent) {
  auto child = makeChild(parent.s_);
  return {Context(child), Canceler(std::shared_ptr<void>(child, child.get()))};
}

std::pair<Context, Canceler> withDeadline(const Context& parent, Context::time_point deadline) {
  auto child = makeChild(parent.s_);
  // Only an earlier deadline needs its own timer. Under a parent due at 10, asking for 15 keeps 10
  // and relies on the parent link, while asking for 5 sets a timer at 5.
  if (!child->deadline || deadline < *child->deadline) {
    child->deadline = deadline;
    if (deadline <= child->clock.now()) {
      child->end(deadlineReason);
    } else {
      // Weak, so that a pending timer does not keep an abandoned context alive until its deadline.
      std::weak_ptr<Context::State> weak = child;
      child->timer = child->clock.addTimer(deadline, [weak] {
        if (auto s = weak.lock()) s->end(deadlineReason);
      });
    }
  }
  return {Context(child), Canceler(std::shared_ptr<void>(child, child.get()))};
}

std::pair<Context, Canceler> withTimeout(const Context& parent, Context::duration timeout) {
  return withDeadline(parent, parent.clock().now() + timeout);
}

Error endErr(const Context& ctx, const Error& err) {
  if (ctx.done() || err.is(errors::canceled)) return {};
  return err;
}

}  // namespace vlm
