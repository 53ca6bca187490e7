// Job events: what runners report back to the server, and the six senders that deliver them with
// three attempts and growing waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/config.h"
#include "agent/lib/chan.h"
#include "agent/lib/context.h"
#include "agent/lib/json.h"

namespace vlm {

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

  const std::string& name() const { return name_; }
  // The event as a JSON object.
  std::string encode() const;

 private:
  std::string name_;
  std::vector<std::pair<std::string, std::string>> members_;  // key, JSON text
};

// Waits between the attempts of a delivery.
inline constexpr std::chrono::seconds eventRetryWaits[] = {std::chrono::seconds(5), std::chrono::seconds(10),
                                                           std::chrono::seconds(15)};

// Each sender adds `sent_at`, then posts the event to its path, up to three times, waiting 5, 10
// and 15 seconds after the failed attempts. An event that could not be delivered is logged and
// dropped. Senders block their caller for that time.
void scriptEvent(const Context& ctx, const Config& config, Event event);
void appsEvent(const Context& ctx, const Config& config, Event event);
void fileEvent(const Context& ctx, const Config& config, Event event);
void updatesEvent(const Context& ctx, const Config& config, Event event);
void restartEvent(const Context& ctx, const Config& config, Event event);
void discoverEvent(const Context& ctx, const Config& config, Event event);

// A progress event of an install: one attempt within 10 seconds, no `sent_at`, a failure ignored.
void updatesProgress(const Context& ctx, const Config& config, Event event);

}  // namespace vlm
