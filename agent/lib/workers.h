// A small pool of worker tasks fed by a bounded queue. Requests that arrive faster than they can be
// answered wait for a place in the queue (the caller blocks), so a flood slows whoever produces it
// instead of starting a thread per request.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/lib/context.h"
#include "agent/lib/tasks.h"

namespace vlm {

class WorkerPool {
 public:
  using Job = std::function<void(const Context&)>;

  // At most `workers` tasks run jobs, under a child of `parent`; at most `queued` jobs wait.
  // Workers start when there is work and no idle one, so an unused pool holds no thread.
  WorkerPool(const Context& parent, std::size_t workers, std::size_t queued);
  // Stops as stop() does, waiting as long as the running jobs take.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The context jobs run under: it ends with the parent or with stop().
  const Context& context() const { return tasks_.context(); }

  // Queues `job`, waiting while the queue is full. False, with `job` dropped, when `ctx` or the
  // pool ended first. `name` labels the job in stop()'s answer.
  bool submit(const Context& ctx, std::string name, Job job);

  // Refuses new jobs, drops those still queued, cancels the running ones and waits at most `limit`
  // for them; gives the names of jobs that were still running then.
  std::vector<std::string> stop(Clock::duration limit);

  // Jobs queued or running.
  std::size_t pending() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  TaskGroup tasks_;  // last: its tasks use the state
};

}  // namespace vlm
