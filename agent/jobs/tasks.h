// Job tasks: every runner runs on a thread of its own, counted so that a caller can wait until
// all of them have ended (tests, and an orderly stop).
#pragma once

#include <thread>
#include <utility>

namespace vlm {

namespace detail {
void jobTaskStarted();
void jobTaskEnded();
}  // namespace detail

// Runs `fn` on a task of its own; the task is not joined.
template <class Fn>
void startJobTask(Fn&& fn) {
  detail::jobTaskStarted();
  std::thread([fn = std::forward<Fn>(fn)]() mutable {
    {
      // What the task holds (a job lock, a command) is gone before it counts as ended.
      auto run = std::move(fn);
      run();
    }
    detail::jobTaskEnded();
  }).detach();
}

// Blocks until no job task is running.
void awaitJobTasks();

}  // namespace vlm
