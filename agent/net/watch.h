// Watch probes: the server's watch list (services, event-log rules and availability probes), run
// in the background at most every five minutes when a report asks, with the latest results going
// into every report.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/inventory/watched.h"
#include "agent/lib/clock.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/json.h"
#include "agent/lib/run.h"
#include "agent/lib/tasks.h"

namespace vlm {

inline constexpr std::chrono::seconds watchRunGap{300};
inline constexpr std::size_t maxProbes = 50;
inline constexpr std::chrono::seconds portProbeLimit{5};
inline constexpr std::chrono::seconds webProbeLimit{10};
inline constexpr std::size_t webBodyLimit = 1'048'576;  // searched for the keyword
inline constexpr std::size_t shortErrMax = 120;

struct EventRule {
  std::string key{};
  std::string log{};
  std::string source{};
  std::vector<std::int64_t> ids{};
  std::string level{};
  std::int64_t minutes = 0;
};
constexpr auto jsonFields(const EventRule*) {
  using json::field;
  using R = EventRule;
  return std::tuple{field("key", &R::key), field("log", &R::log),     field("source", &R::source),
                    field("ids", &R::ids), field("level", &R::level), field("minutes", &R::minutes)};
}

struct Probe {
  std::string id{};
  std::string kind{};  // "ping", "port" or "website"
  std::string target{};
  std::int64_t port = 0;
  std::string keyword{};
};
constexpr auto jsonFields(const Probe*) {
  using json::field;
  using P = Probe;
  return std::tuple{field("id", &P::id), field("kind", &P::kind), field("target", &P::target),
                    field("port", &P::port), field("keyword", &P::keyword)};
}

struct WatchSpec {
  std::vector<std::string> services{};
  std::vector<EventRule> events{};
  std::vector<Probe> probes{};
  bool empty() const { return services.empty() && events.empty() && probes.empty(); }
};
constexpr auto jsonFields(const WatchSpec*) {
  using json::field;
  using W = WatchSpec;
  return std::tuple{field("services", &W::services), field("events", &W::events), field("probes", &W::probes)};
}

// The text after the last ": " of the error's message (all of it without one), cut to 120 bytes.
std::string shortErr(const Error& e);

// What one probe gave.
struct ProbeOutcome {
  bool ok = false;
  std::string detail;
  std::optional<std::int64_t> certDays;
};

// The system ping, once, for a target that passes the host-name check; nothing runs otherwise.
ProbeOutcome pingOnce(const Context& ctx, Runner& runner, std::string_view target);
// "host:port", or "[host]:port" when the host contains ":".
std::string probeAddress(std::string_view target, std::int64_t port);
// A TCP connection to the port within 5 s, closed at once.
ProbeOutcome portOnce(const Context& ctx, std::string_view target, std::int64_t port);
// One GET within 10 s: no redirects followed and no certificate checks, since the probe measures
// availability (and reports the certificate's days left), not trust.
ProbeOutcome webOnce(const Context& ctx, std::string_view url, std::string_view keyword);

// The results of the probes in their order, at most 50; fewer when `ctx` ends.
std::vector<ProbeResult> runProbes(const Context& ctx, Runner& runner, const std::vector<Probe>& probes);

// On this system: no services, and for every event rule an answer that event logs are Windows'.
std::pair<std::vector<Service>, std::vector<EventHit>> readWatched(const std::vector<std::string>& services,
                                                                  const std::vector<EventRule>& rules);

// The service's watch state: the current list, when it last ran, and its latest results.
class Watcher {
 public:
  // Runs go on tasks of `tasks` and probe with `runner`, which must outlive them.
  Watcher(TaskGroup& tasks, Runner& runner);

  // Takes the check-in's list (absent counts as empty). A list that differs from the stored one
  // replaces it and clears the results and the time of the last run; an identical one changes
  // nothing.
  void setWatch(const json::Raw& wanted);

  // The latest results, at once. Starts a run in the background when none runs, the list is not
  // empty and the last run is more than five minutes ago (or there was none).
  WatchResults watched();

 private:
  struct State;
  TaskGroup& tasks_;
  // Shared with a run, which may end after the watcher when the service stops.
  std::shared_ptr<State> state_;
};

}  // namespace vlm
