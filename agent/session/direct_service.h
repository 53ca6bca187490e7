// The direct link's side of the session: the viewer's "rtc" signalling (offers, route checks and
// their ends, answered on the relay), the capability levels of the link and its video track, and
// the road of what the link admits from the viewer to the dispatcher. The link's callbacks run on
// the stack's threads and only queue; one task of this service hands the queue to the dispatcher.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/lib/chan.h"
#include "agent/lib/channel.h"
#include "agent/lib/context.h"
#include "agent/lib/tasks.h"
#include "agent/lib/workers.h"
#include "agent/services/service.h"
#include "agent/session/direct.h"

namespace vlm {

namespace directServiceLimits {
// Bytes of admitted messages waiting for the dispatcher; a flood past it is dropped.
inline constexpr std::size_t inboundBudget = 1 << 20;
inline constexpr std::size_t inboundLowWater = 1 << 18;
}  // namespace directServiceLimits

class directService final : public sessionService, public std::enable_shared_from_this<directService> {
 public:
  // Where admitted messages go: the session's dispatcher, with the message marked as coming from
  // the direct link. Held by the service's task, so they must not own the session.
  struct dispatchers {
    std::function<void(std::string_view)> text;
    std::function<void(std::string_view)> binary;
  };

  // Starts the task that hands admitted messages to `to`; answers go out through `out`, offers are
  // answered on `workers`.
  static std::shared_ptr<directService> make(const Context& ctx, std::shared_ptr<directLink> link,
                                             std::shared_ptr<sessionOutput> out, std::shared_ptr<WorkerPool> workers,
                                             dispatchers to);
  ~directService() override;

  std::vector<serviceRoute> routes() const override;
  void receive(const inputEvent& ev, std::string_view message, msgFrom from) override;
  void announce(capsLevels& levels) const override;
  // Ends the link for good, then the task.
  void close() override;

  directService(const Context& ctx, std::shared_ptr<directLink> link, std::shared_ptr<sessionOutput> out,
                std::shared_ptr<WorkerPool> workers, dispatchers to);

 private:
  void answer(const rtcMsg& m);
  void reply(const Context& ctx, const rtcMsg& m);

  const std::shared_ptr<directLink> link_;
  const std::shared_ptr<sessionOutput> out_;
  const std::weak_ptr<WorkerPool> workers_;
  std::shared_ptr<ByteQueue<ChannelMessage>> inbound_;
  std::atomic<bool> closed_{false};
  TaskGroup tasks_;  // last: its task uses what is above
};

}  // namespace vlm
