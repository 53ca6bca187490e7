#include "agent/lib/workers.h"

#include <deque>
#include <set>
#include <mutex>

#include "agent/lib/chan.h"

namespace vlm {

struct WorkerPool::State {
  struct Item {
    std::string name;
    Job job;
  };

  const std::size_t workers;
  const std::size_t capacity;

  mutable std::mutex mu;  // guards the fields below
  std::deque<Item> queue;
  std::size_t started = 0;  // worker tasks alive
  std::size_t idle = 0;     // of those, waiting for a job
  std::multiset<std::string> running;  // names of the jobs being run
  bool stopped = false;

  LevelSignal hasJob{[this] {
    std::lock_guard lock(mu);
    return stopped || !queue.empty();
  }};
  LevelSignal hasRoom{[this] {
    std::lock_guard lock(mu);
    return stopped || queue.size() < capacity;
  }};

  State(std::size_t w, std::size_t q) : workers(w == 0 ? 1 : w), capacity(q == 0 ? 1 : q) {}

  void work(const Context& ctx) {
    // Waiting for work is not waiting for time: it is done on the real clock, so that a pool whose
    // jobs run on a test's clock shows no idle worker there.
    auto [idleCtx, stopIdle] = withCancel(Context::root(Clock::real()));
    OnDone ended = ctx.onDone([&stopIdle] { stopIdle.cancel(); });
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mu);
        while (queue.empty() && !stopped) {
          ++idle;
          lock.unlock();
          Woken w = waitFirst(idleCtx, {&hasJob});
          lock.lock();
          --idle;
          if (w.kind == Woken::done) {
            --started;
            return;
          }
        }
        if (stopped) {
          --started;
          return;
        }
        item = std::move(queue.front());
        queue.pop_front();
        running.insert(item.name);
      }
      hasRoom.changed();
      item.job(ctx);
      item.job = nullptr;  // what the job held goes before the job counts as done
      std::lock_guard lock(mu);
      running.erase(running.find(item.name));
    }
  }
};

WorkerPool::WorkerPool(const Context& parent, std::size_t workers, std::size_t queued)
    : state_(std::make_shared<State>(workers, queued)), tasks_(parent) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->queue.clear();
  }
  state_->hasJob.changed();
  state_->hasRoom.changed();
}

bool WorkerPool::submit(const Context& ctx, std::string name, Job job) {
  for (;;) {
    bool spawn = false, queued = false;
    {
      std::lock_guard lock(state_->mu);
      if (state_->stopped || tasks_.context().done()) return false;
      if (state_->queue.size() < state_->capacity) {
        state_->queue.push_back({std::move(name), std::move(job)});
        queued = true;
        // A new worker only when none is idle to take this job.
        if (state_->idle < state_->queue.size() && state_->started < state_->workers) {
          ++state_->started;
          spawn = true;
        }
      }
    }
    if (queued) {
      if (spawn && !tasks_.start("worker", [s = state_](const Context& c) { s->work(c); })) {
        std::lock_guard lock(state_->mu);
        --state_->started;
      }
      state_->hasJob.changed();
      return true;
    }
    Woken w = waitFirst(ctx, {&state_->hasRoom});
    if (w.kind == Woken::done) return false;
  }
}

std::vector<std::string> WorkerPool::stop(Clock::duration limit) {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->queue.clear();
  }
  state_->hasJob.changed();
  state_->hasRoom.changed();
  if (tasks_.stop(limit).empty()) return {};
  std::lock_guard lock(state_->mu);
  return {state_->running.begin(), state_->running.end()};
}

std::size_t WorkerPool::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size() + state_->running.size();
}

}  // namespace vlm
