// Linked only into the test build of the agent program, beside its own main: the command key comes
// from VELLMOR_TEST_COMMAND_KEY, so that service tests can sign jobs with a key made at run time.
// The shipped program has no such way in.
#include <cstdlib>

#include "agent/jobs/envelope.h"

namespace {

const bool keyFromEnvironment = [] {
  if (const char* key = std::getenv("VELLMOR_TEST_COMMAND_KEY")) vlm::setCommandKey(key);
  return true;
}();

}  // namespace
