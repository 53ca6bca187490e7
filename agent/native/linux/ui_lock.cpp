// The screen lock: the session's locker first (logind's, then the desktop's screensaver), and when
// neither locks, the display is at least turned off.
#include <chrono>
#include <string>
#include <vector>

#include "agent/lib/process.h"
#include "agent/native/vlm.h"

namespace {

using namespace std::chrono_literals;

// Each locker has this long to answer; the agent gives the whole lock ten seconds.
constexpr auto toolLimit = 3s;

// True when the tool ran and said yes within its time.
bool ran(const std::string& program, std::vector<std::string> args) {
  vlm::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.out = vlm::Stdio::null;
  spec.newGroup = true;
  auto p = vlm::Process::start(spec);
  if (!p) return false;
  auto status = p->waitFor(toolLimit);
  return status && status->success();  // one still running is killed with its group as p goes
}

}  // namespace

extern "C" int vlm_ui_lock(void) {
  if (ran("loginctl", {"lock-session"}) || ran("xdg-screensaver", {"lock"})) return 0;
  (void)ran("xset", {"dpms", "force", "off"});
  return 1;
}
