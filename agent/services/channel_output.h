// The plainest session output: every message straight onto one channel, in the order sent, with no
// lanes. For tests of a service on its own, and for tools that need a sender without a session.
#pragma once

#include <memory>

#include "agent/lib/channel.h"
#include "agent/services/service.h"

namespace vlm {

class channelOutput final : public sessionOutput {
 public:
  explicit channelOutput(std::shared_ptr<MessageChannel> ch) : ch_(std::move(ch)) {}
  Error send(const Context& ctx, ChannelMessage m, const sendOpts& o) override {
    return sendWithin(ctx, *ch_, std::move(m), o.timeout);
  }
  bool post(ChannelMessage m, const sendOpts&) override { return ch_->trySend(std::move(m)) == SendResult::queued; }

 private:
  std::shared_ptr<MessageChannel> ch_;
};

}  // namespace vlm
