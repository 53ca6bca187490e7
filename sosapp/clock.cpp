#include "sosapp/clock.h"

#include <QTimer>

namespace vellosos {

RealClock::RealClock() { started_.start(); }

milliseconds RealClock::now() const { return milliseconds(started_.elapsed()); }

// Precise: a coarse timer may fire up to 5% early, which would refuse a question at 57 s.
void RealClock::after(milliseconds delay, QObject* guard, std::function<void()> fn) {
  QTimer::singleShot(delay, Qt::PreciseTimer, guard, std::move(fn));
}

}  // namespace vellosos
