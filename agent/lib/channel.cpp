#include "agent/lib/channel.h"

#include "agent/lib/websocket.h"

namespace vlm {

namespace errors {
const Error channelClosed = Error::sentinel("channel: closed");
// Defined here, after the error it wraps, as the order of static initialisation across files is not
// fixed.
const Error wsClosed = Error::wrap(channelClosed, "websocket: closed");
}  // namespace errors

Error sendWithin(const Context& ctx, MessageChannel& ch, ChannelMessage m, std::optional<Clock::duration> limit) {
  Clock& clock = ctx.clock();
  std::optional<Clock::time_point> until;
  if (limit) until = clock.now() + *limit;
  for (;;) {
    if (ctx.done()) return errorf("channel: send: {}", ctx.err());
    switch (ch.trySend(std::move(m))) {
      case SendResult::queued:
        return {};
      case SendResult::closed:
        return errors::channelClosed;
      case SendResult::full:
        break;
    }
    std::optional<Clock::duration> left;
    if (until) {
      left = *until - clock.now();
      if (*left <= Clock::duration::zero()) return errorf("channel: send: {}", errors::timeout);
    }
    // After a timeout the next pass tries once more, as room may have come just as time ran out.
    if (waitFirst(ctx, {&ch.lowWater()}, left).kind == Woken::done) return errorf("channel: send: {}", ctx.err());
  }
}

namespace {

using Queue = ByteQueue<ChannelMessage>;

// Both directions of a pair and whether it was closed.
struct PairState {
  PairState(std::size_t budget, std::size_t lowWater) : toA(budget, lowWater), toB(budget, lowWater) {}

  void close() {
    toA.close();
    toB.close();
    while (toA.tryPop()) {
    }
    while (toB.tryPop()) {
    }
  }

  Queue toA, toB;
};

class PairEnd final : public MessageChannel {
 public:
  PairEnd(std::shared_ptr<PairState> st, Queue& out, Queue& in) : st_(std::move(st)), out_(out), in_(in) {}
  ~PairEnd() override { close(); }

  SendResult trySend(ChannelMessage&& m) override {
    std::size_t bytes = m.data.size();
    return out_.tryPush(std::move(m), bytes);
  }
  std::size_t queuedBytes() const override { return out_.bytes(); }
  Waitable& lowWater() override { return out_.lowWater(); }

  Result<ChannelMessage> read(const Context& ctx) override {
    if (auto m = in_.pop(ctx)) return std::move(*m);
    if (ctx.done()) {
      close();
      return fail(errorf("channel: read: {}", ctx.err()));
    }
    return fail(errors::channelClosed);
  }

  void close() override { st_->close(); }

 private:
  std::shared_ptr<PairState> st_;
  Queue& out_;
  Queue& in_;
};

}  // namespace

ChannelPair makeChannelPair(std::size_t budget, std::size_t lowWater) {
  auto st = std::make_shared<PairState>(budget, lowWater);
  ChannelPair p;
  p.a = std::make_unique<PairEnd>(st, st->toB, st->toA);
  p.b = std::make_unique<PairEnd>(st, st->toA, st->toB);
  return p;
}

}  // namespace vlm
