#include "agent/lib/tasks.h"

#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

#include "agent/lib/chan.h"

namespace vlm {

struct TaskGroup::State {
  struct Record {
    std::string name;
    bool ended = false;
    bool abandoned = false;  // stop() gave up on it: no longer counted
  };
  struct Task {
    std::shared_ptr<Record> rec;
    std::thread thread;
  };

  std::mutex mu;
  std::list<Task> tasks;
  std::size_t live = 0;
  bool stopping = false;
  // Sent whenever a task ends; waits re-check `live`.
  Signal ended;

  // Joins the threads of ended tasks. A task that stops its own group cannot join itself: its
  // thread is let go instead, it is about to return anyway.
  void reap() {
    std::list<Task> done;
    {
      std::lock_guard lock(mu);
      for (auto it = tasks.begin(); it != tasks.end();) {
        auto next = std::next(it);
        if (it->rec->ended) done.splice(done.end(), tasks, it);
        it = next;
      }
    }
    for (Task& t : done) {
      if (t.thread.get_id() == std::this_thread::get_id()) t.thread.detach();
      else if (t.thread.joinable()) t.thread.join();
    }
  }

  bool idle() {
    std::lock_guard lock(mu);
    return live == 0;
  }

  // Once idle, every owned task has ended: the last reap joins them all.
  bool awaitIdle(const Context& ctx) {
    for (;;) {
      reap();
      if (idle()) {
        reap();
        return true;
      }
      if (waitFirst(ctx, {&ended}).kind == Woken::done) {
        reap();
        return idle();
      }
    }
  }

  // Reached only when no record is left unjoined, or on the thread of a task that ended last (a
  // group that stopped itself); that one is let go.
  ~State() {
    for (Task& t : tasks) {
      if (t.thread.joinable()) t.thread.detach();
    }
  }
};

TaskGroup::TaskGroup(const Context& parent) : TaskGroup(withCancel(parent)) {}

TaskGroup::TaskGroup(std::pair<Context, Canceler> child)
    : ctx_(std::move(child.first)), cancel_(std::move(child.second)), state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  cancel_.cancel();
  state_->awaitIdle(Context::root(ctx_.clock()));
}

bool TaskGroup::start(std::string name, std::function<void(const Context&)> fn) {
  state_->reap();
  std::lock_guard lock(state_->mu);
  if (state_->stopping) return false;
  auto rec = std::make_shared<State::Record>();
  rec->name = std::move(name);
  State::Task& task = state_->tasks.emplace_back();
  task.rec = rec;
  ++state_->live;
  // The thread is made under the lock, so its record is in the list before it can end.
  task.thread = std::thread([state = state_, ctx = ctx_, rec, fn = std::move(fn)]() mutable {
    {
      auto run = std::move(fn);
      run(ctx);
    }
    {
      std::lock_guard done(state->mu);
      rec->ended = true;
      if (!rec->abandoned) --state->live;
    }
    state->ended.send();
  });
  return true;
}

std::vector<std::string> TaskGroup::stop(Clock::duration limit) {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  cancel_.cancel();
  auto [limited, cancelLimit] = withTimeout(Context::root(ctx_.clock()), limit);
  state_->awaitIdle(limited);
  std::vector<std::string> left;
  std::lock_guard lock(state_->mu);
  for (auto it = state_->tasks.begin(); it != state_->tasks.end();) {
    if (it->rec->ended) {
      ++it;
      continue;
    }
    left.push_back(it->rec->name);
    it->rec->abandoned = true;
    --state_->live;
    if (it->thread.joinable()) it->thread.detach();
    it = state_->tasks.erase(it);
  }
  return left;
}

bool TaskGroup::wait(const Context& ctx) const { return state_->awaitIdle(ctx); }

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mu);
  return state_->live;
}

}  // namespace vlm
