/*
 * Keeps one process-wide count of running job tasks under a mutex; the end that brings it to zero
 * wakes the waiters, and a wait begun at zero returns at once.
 */
#include "agent/jobs/tasks.h"

#include <condition_variable>
#include <mutex>

namespace vlm {

namespace {
struct Tasks {
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
};
Tasks& tasks() {
  static Tasks t;
  return t;
}
}  // namespace

namespace detail {
void jobTaskStarted() {
  std::lock_guard lock(tasks().mu);
  ++tasks().running;
}
void jobTaskEnded() {
  Tasks& t = tasks();
  std::lock_guard lock(t.mu);
  if (--t.running == 0) t.idle.notify_all();
}
}  // namespace detail

void awaitJobTasks() {
  Tasks& t = tasks();
  std::unique_lock lock(t.mu);
  t.idle.wait(lock, [&] { return t.running == 0; });
}

}  // namespace vlm
