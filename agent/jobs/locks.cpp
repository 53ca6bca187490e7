/*
 * Each lock is a function-local static, built on first use and shared by every later caller.
 */
#include "agent/jobs/locks.h"

namespace vlm {

JobLock& installLock() {
  static JobLock lock;
  return lock;
}

JobLock& appsLock() {
  static JobLock lock;
  return lock;
}

JobLock& filesLock() {
  static JobLock lock;
  return lock;
}

JobLock& discoverLock() {
  static JobLock lock;
  return lock;
}

}  // namespace vlm
