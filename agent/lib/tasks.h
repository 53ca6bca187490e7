// Task groups: every thread a loop, intake or job runs on belongs to the group of whoever started
// it. The group's child context ends its tasks; stop() cancels them and joins them within a time
// limit, naming those that did not end, so that a process can end by returning once its groups
// have stopped.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/lib/context.h"

namespace vlm {

class TaskGroup {
 public:
  // The tasks run under a child of `parent`: they end with it, or with stop().
  explicit TaskGroup(const Context& parent);
  // Cancels and joins every task still owned (waiting as long as that takes); tasks that an
  // earlier stop() gave up on are not waited for again.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context the tasks run under.
  const Context& context() const { return ctx_; }

  // Runs `fn` with the group's context on a thread of its own. Once stop() has begun nothing new
  // starts: `fn` is dropped and false returned. What `fn` holds is released before the task counts
  // as ended.
  bool start(std::string name, std::function<void(const Context&)> fn);

  // Cancels the group's context and waits, at most `limit` on its clock, for the tasks to end. Gives
  // the names of the tasks still running at the limit; they are left to end on their own, holding
  // only what they captured.
  std::vector<std::string> stop(Clock::duration limit);

  // Blocks until no task runs, or `ctx` ends; true when the group is idle.
  bool wait(const Context& ctx) const;

  // Tasks started and not yet ended.
  std::size_t running() const;

  struct State;

 private:
  explicit TaskGroup(std::pair<Context, Canceler> child);
  Context ctx_;
  Canceler cancel_;
  std::shared_ptr<State> state_;
};

}  // namespace vlm
