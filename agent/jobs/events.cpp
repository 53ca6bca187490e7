#include "agent/jobs/events.h"

#include <atomic>

#include "agent/client.h"
#include "agent/inventory/report.h"
#include "agent/log.h"

namespace vlm {

using namespace std::chrono_literals;

namespace {

struct Sender {
  std::string_view path;
  Clock::duration attemptLimit;
  std::string_view what;  // "script event": the start of the not-delivered line
};

constexpr Sender scriptSender{"/api/agent/script/event", 20s, "script event"};
constexpr Sender appsSender{"/api/agent/apps/event", 30s, "application event"};
constexpr Sender fileSender{"/api/agent/files/event", 30s, "file event"};
constexpr Sender updatesSender{"/api/agent/updates/event", 30s, "updates event"};
constexpr Sender restartSender{"/api/agent/updates/restart-event", 30s, "restart event"};
constexpr Sender discoverSender{"/api/agent/discover/event", 30s, "discovery event"};

bool postOnce(const Context& ctx, const Config& config, std::string_view path, Clock::duration limit,
              const std::string& body) {
  auto [attempt, cancel] = withTimeout(ctx, limit);
  PostResult r = postText(attempt, config.server, path, config.token, body, nullptr);
  return !r.err && r.status < 500;
}

void deliver(const Sender& s, const Context& ctx, const Config& config, Event event) {
  event.setText("sent_at", rfc3339(ctx.clock().wallNow()));
  std::string body = event.encode();
  for (auto wait : eventRetryWaits) {
    if (postOnce(ctx, config, s.path, s.attemptLimit, body)) return;
    if (sleepFor(ctx, wait)) break;
  }
  logf("{} {} not delivered", s.what, event.name());
}

}  // namespace

Event::Event(std::string_view name) : name_(name) { setText("event", name); }

Event& Event::setJSON(std::string_view key, std::string jsonText) {
  for (auto& [k, v] : members_) {
    if (k == key) {
      v = std::move(jsonText);
      return *this;
    }
  }
  members_.emplace_back(std::string(key), std::move(jsonText));
  return *this;
}

Event& Event::setText(std::string_view key, std::string_view text) { return setJSON(key, json::encode(text)); }
Event& Event::setBool(std::string_view key, bool value) { return setJSON(key, value ? "true" : "false"); }
Event& Event::setInt(std::string_view key, std::int64_t value) { return setJSON(key, std::to_string(value)); }

std::string Event::encode() const {
  json::Writer w;
  w.beginObject();
  for (const auto& [k, v] : members_) w.key(k).raw(v);
  w.endObject();
  return w.take();
}

void scriptEvent(const Context& ctx, const Config& config, Event event) {
  deliver(scriptSender, ctx, config, std::move(event));
}
void appsEvent(const Context& ctx, const Config& config, Event event) { deliver(appsSender, ctx, config, std::move(event)); }
void fileEvent(const Context& ctx, const Config& config, Event event) { deliver(fileSender, ctx, config, std::move(event)); }
void updatesEvent(const Context& ctx, const Config& config, Event event) {
  deliver(updatesSender, ctx, config, std::move(event));
}
void restartEvent(const Context& ctx, const Config& config, Event event) {
  deliver(restartSender, ctx, config, std::move(event));
}
void discoverEvent(const Context& ctx, const Config& config, Event event) {
  deliver(discoverSender, ctx, config, std::move(event));
}

void updatesProgress(const Context& ctx, const Config& config, Event event) {
  (void)postOnce(ctx, config, updatesSender.path, 10s, event.encode());
}


}  // namespace vlm
