// Time as the app's timers see it. Every delay of the app (the permission poll, the question's
// time limit, the close countdown, the agent's terminate) goes through a Clock, so tests drive them
// with a fake one instead of waiting.
#pragma once

#include <QElapsedTimer>
#include <QObject>

#include <chrono>
#include <functional>

namespace vellosos {

using std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time since an arbitrary start.
  virtual milliseconds now() const = 0;
  // Calls `fn` on the main thread `delay` from now, unless `guard` has been destroyed by then.
  virtual void after(milliseconds delay, QObject* guard, std::function<void()> fn) = 0;
};

class RealClock final : public Clock {
 public:
  RealClock();
  milliseconds now() const override;
  void after(milliseconds delay, QObject* guard, std::function<void()> fn) override;

 private:
  QElapsedTimer started_;
};

}  // namespace vellosos
