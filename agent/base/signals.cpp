/*
 * Creates each signal on first use; all callers share that instance.
 */
#include "agent/base/signals.h"

namespace vlm {

Signal& reportNow() {
  static Signal s;
  return s;
}

Signal& updateNow() {
  static Signal s;
  return s;
}

Signal& reconnectNow() {
  static Signal s;
  return s;
}

}  // namespace vlm
