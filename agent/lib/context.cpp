#include "agent/lib/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vlm {

namespace {
enum Reason : int { running = 0, canceledReason = 1, deadlineReason = 2 };
}

struct Context::State {
  std::stop_source source;
  std::atomic<int> reason{running};
  std::optional<clock::time_point> deadline;
  // Keeps the link to the parent alive as long as this state; unregisters on destruction.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink;
  // Entry in the deadline timer, erased when the state goes away first.
  std::optional<std::multimap<clock::time_point, std::weak_ptr<State>>::iterator> timerEntry;
  bool cancelable = true;

  ~State();

  void end(Reason why) {
    int expected = running;
    if (reason.compare_exchange_strong(expected, why)) source.request_stop();
  }
};

namespace {

// One thread for all context deadlines, started on first use.
class DeadlineTimer {
 public:
  using Map = std::multimap<Context::clock::time_point, std::weak_ptr<Context::State>>;

  static DeadlineTimer& instance() {
    // Leaked on purpose: contexts may end during static destruction.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void add(const std::shared_ptr<Context::State>& s, Context::clock::time_point at) {
    std::lock_guard lock(mu_);
    s->timerEntry = entries_.emplace(at, s);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    cv_.notify_one();
  }

  void remove(Context::State& s) {
    std::lock_guard lock(mu_);
    if (s.timerEntry) entries_.erase(*s.timerEntry);
    s.timerEntry.reset();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Context::clock::now() < first->first) {
        // A copy: remove() may erase this entry while we wait, and wait_until reads it on waking.
        const auto at = first->first;
        cv_.wait_until(lock, at);
        continue;
      }
      std::shared_ptr<Context::State> s = first->second.lock();
      entries_.erase(first);
      if (!s) continue;
      s->timerEntry.reset();
      lock.unlock();
      s->end(deadlineReason);  // callbacks run here, outside the timer's lock
      s.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Map entries_;
  std::thread thread_;
};

std::shared_ptr<Context::State> makeChild(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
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

}  // namespace

Context::State::~State() {
  if (timerEntry) DeadlineTimer::instance().remove(*this);
}


Canceler& Canceler::operator=(Canceler&& other) noexcept {
  if (this != &other) {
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
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->cancelable = false;
    return s;
  }();
  return Context(root);
}

bool Context::done() const { return s_->source.stop_requested(); }

Error Context::err() const {
  if (!done()) return {};
  return s_->reason.load() == deadlineReason ? errors::deadlineExceeded : errors::canceled;
}

std::optional<Context::clock::time_point> Context::deadline() const { return s_->deadline; }

std::optional<Context::clock::duration> Context::remaining() const {
  if (!s_->deadline) return std::nullopt;
  auto left = *s_->deadline - clock::now();
  return left > clock::duration::zero() ? left : clock::duration::zero();
}

OnDone Context::onDone(std::function<void()> fn) const {
  return OnDone(std::make_unique<OnDone::Callback>(s_->source.get_token(), std::move(fn)));
}

namespace {
// Blocks until the context ends or, with a limit, the limit passes.
void block(const Context& ctx, std::optional<Context::clock::duration> limit) {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  auto reg = ctx.onDone([&] {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  if (limit) cv.wait_for(lock, *limit, [&] { return ended; });
  else cv.wait(lock, [&] { return ended; });
}
}  // namespace

Error Context::sleepFor(clock::duration d) const {
  block(*this, d);
  return err();
}

void Context::wait() const { block(*this, std::nullopt); }

std::pair<Context, Canceler> withCancel(const Context& parent) {
  auto child = makeChild(parent.s_);
  return {Context(child), Canceler(std::shared_ptr<void>(child, child.get()))};
}

std::pair<Context, Canceler> withDeadline(const Context& parent, Context::clock::time_point deadline) {
  auto child = makeChild(parent.s_);
  if (!child->deadline || deadline < *child->deadline) {
    child->deadline = deadline;
    if (deadline <= Context::clock::now()) {
      child->end(deadlineReason);
    } else {
      DeadlineTimer::instance().add(child, deadline);
    }
  }
  return {Context(child), Canceler(std::shared_ptr<void>(child, child.get()))};
}

std::pair<Context, Canceler> withTimeout(const Context& parent, Context::clock::duration timeout) {
  return withDeadline(parent, Context::clock::now() + timeout);
}

Error endErr(const Context& ctx, const Error& err) {
  if (ctx.done() || err.is(errors::canceled)) return {};
  return err;
}

}  // namespace vlm
