#include "agent/services/service.h"

namespace vlm {

Error serviceOut::reply(const Context& ctx, std::string json) const {
  return send(ctx, {.binary = false, .data = std::move(json)}, text_);
}

Error serviceOut::sendBinary(const Context& ctx, std::string bytes) const {
  return send(ctx, {.binary = true, .data = std::move(bytes)}, binary_);
}

Error serviceOut::send(const Context& ctx, ChannelMessage m, const sendOpts& o) const {
  if (!out_) return errors::channelClosed;
  return out_->send(ctx, std::move(m), o);
}

}  // namespace vlm
