// Job events: what runners report back to the server, and the six senders, one per kind of work,
// that deliver them in order with three attempts and growing waits. A command's final answer (its
// result) is also kept on disk until it is delivered, and tried again with back-off across outages
// and restarts; a command offered again while its answer waits gets it at once. Once the server
// has taken the answer, the file remembers that, and an offer again is ignored, also after a
// restart.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/base/config.h"
#include "agent/lib/chan.h"
#include "agent/lib/context.h"
#include "agent/lib/json.h"
#include "agent/lib/tasks.h"

namespace vlm {

// Which sender an event goes to.
enum class EventKind { script, apps, file, updates, restart, discover };

// One event: `event` (its name), the kind's identifier members and the event's own members. Setting
// a member again replaces it.
class Event {
 public:
  explicit Event(std::string_view name);

  Event& setText(std::string_view key, std::string_view text);
  Event& setBool(std::string_view key, bool value);
  Event& setInt(std::string_view key, std::int64_t value);
  // A member given as JSON text.
  Event& setJSON(std::string_view key, std::string jsonText);
  template <json::Record T>
  Event& setRecord(std::string_view key, const T& record) {
    return setJSON(key, json::encode(record));
  }

  // Marks the event as the final answer to the command whose seen-store key is `key`: it is kept on
  // disk until delivered (given up once the command is past `until`), and sent at once when the
  // command is offered again before it was delivered.
  Event& keep(std::string key, std::chrono::system_clock::time_point until);
  // The same with the command's `expires_at_utc` text; one that does not parse keeps the minimum.
  Event& keep(std::string key, std::string_view expiresAt);

  const std::string& name() const { return name_; }
  const std::string& keptKey() const { return keptKey_; }
  std::chrono::system_clock::time_point keptUntil() const { return keptUntil_; }
  // The event as a JSON object.
  std::string encode() const;

 private:
  std::string name_;
  std::string keptKey_;
  std::chrono::system_clock::time_point keptUntil_{};
  std::vector<std::pair<std::string, std::string>> members_;  // key, JSON text
};

// Waits between the attempts of a delivery.
inline constexpr std::chrono::seconds eventRetryWaits[] = {std::chrono::seconds(5), std::chrono::seconds(10),
                                                           std::chrono::seconds(15)};

// After the third failure, a kept answer is tried again after 30 seconds, doubling up to this.
inline constexpr std::chrono::minutes keptRetryMax{10};
// How many events a sender holds in memory; past it a new event that is not kept is dropped.
inline constexpr std::size_t eventQueueCap = 256;
// How many kept answers of one kind stay on disk; past it the oldest delivered ones go first.
inline constexpr std::size_t keptResultsCap = 500;

// Each sender adds `sent_at` and queues the event for its kind's sender without blocking (a kept
// event is written to disk first). The sender posts it to its path up to three times, waiting 5, 10
// and 15 seconds after the failed attempts; an event still not delivered is logged, and dropped
// unless it is kept.
void scriptEvent(const Context& ctx, const Config& config, Event event);
void appsEvent(const Context& ctx, const Config& config, Event event);
void fileEvent(const Context& ctx, const Config& config, Event event);
void updatesEvent(const Context& ctx, const Config& config, Event event);
void restartEvent(const Context& ctx, const Config& config, Event event);
void discoverEvent(const Context& ctx, const Config& config, Event event);

void sendEvent(EventKind kind, const Context& ctx, const Config& config, Event event);

// Queues the kept answer to the command with this key at once, when one is stored, not yet
// delivered and not past its time; false otherwise (an answer the server has taken is not sent
// again).
bool resendResult(EventKind kind, std::string_view key);

// Starts the six senders on tasks of `group`, posting with `config`. Kept answers left on disk by an
// earlier run are tried at once. When the group stops, events still queued in memory are dropped;
// kept ones stay on disk.
void startEventSenders(TaskGroup& group, const Config& config);

// Waits until every sender has tried each queued event to its end and no kept answer is due, or
// `ctx` ends; true in the first case. Kept answers waiting out a back-off do not hold it up.
bool flushEvents(const Context& ctx);

// The folder of kept answers in the data directory.
std::string keptResultsDir();

// A progress event of an install: one attempt within 10 seconds, no `sent_at`, a failure ignored.
// It takes its place in the updates sender's queue, so that it comes after "started".
void updatesProgress(const Context& ctx, const Config& config, Event event);
// The same for any kind: a scan's progress comes after its "started" in the discovery sender.
void progressEvent(EventKind kind, Event event);

}  // namespace vlm
