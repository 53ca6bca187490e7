// Power orders from the control channel: any text parses into an order or a refusal; an accepted
// order is a "power" order with a valid id and a known action, and the readiness check answers it
// without acting.
#include <algorithm>
#include <array>
#include <string>

#include "agent/base/patterns.h"
#include "agent/core/power.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm;
  static constexpr std::array actions = {"restart", "safe_mode", "normal_restart", "sign_out",
                                         "lock",    "shutdown",  "hibernate"};
  std::string_view in = vlm::fuzz::text(data, size);
  ParsedPower p = parsePower(in);
  if (p.err) return 0;
  FUZZ_CHECK(p.type == "power");
  FUZZ_CHECK(matches(Pattern::powerID, p.id));
  FUZZ_CHECK(std::find(actions.begin(), actions.end(), p.action) != actions.end());

  int acts = 0;
  FunctionRunner runner{[&](const Context&, const std::string&, const std::vector<std::string>&, const RunOptions&) {
    return ++acts, RunResult{};
  }};
  PowerSystem sys{
      .isRoot = [] { return true; },
      .consoleUID = [] { return 501; },
      .runner = &runner,
      .lockScreen = [&](const Context&) { return ++acts, Error(); },
      .notice = [&](TaskGroup&, const std::string&, const std::string&) { ++acts; },
      .say = [&](const std::string&) { return ++acts, true; },
  };
  Error ready = powerReady(p.action, sys);
  FUZZ_CHECK(acts == 0);
  FUZZ_CHECK(static_cast<bool>(ready) == (p.action == "safe_mode" || p.action == "normal_restart"));
  return 0;
}
