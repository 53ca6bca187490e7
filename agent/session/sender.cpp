#include "agent/session/sender.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace vlm {

struct sessionSender::pending {
  enum class stage : std::uint8_t { waiting, copying, done };

  ChannelMessage m;
  sendOpts o;
  bool posted = false;
  std::optional<Clock::time_point> deadline;  // of a posted message
  stage at = stage::waiting;
  Error err;
  Signal finished;
};

namespace {

// The relay's copy of a message that went over the direct link: kind 5, then whether the copy is of
// a binary message, then its bytes.
void wrapAsCopy(ChannelMessage& m) {
  std::string copy;
  copy.reserve(m.data.size() + 2);
  copy += '\x05';
  copy += m.binary ? '\x01' : '\x00';
  copy += m.data;
  m.data = std::move(copy);
  m.binary = true;
}

}  // namespace

sessionSender::sessionSender(std::shared_ptr<MessageChannel> relay, std::shared_ptr<directLink> direct)
    : relay_(std::move(relay)), direct_(std::move(direct)) {}

sessionSender::channelSet sessionSender::channels() const {
  // The direct link is asked outside the lock: it may post while holding its own.
  channelSet chans{relay_, nullptr, nullptr};
  if (direct_ && direct_->isOpen()) {
    chans[toMain] = direct_->channel(false);
    chans[toFast] = direct_->channel(true);
  }
  return chans;
}

sessionSender::~sessionSender() { close(); }

Error sessionSender::send(const Context& ctx, ChannelMessage m, const sendOpts& o) {
  auto p = std::make_shared<pending>();
  p->m = std::move(m);
  p->o = o;
  channelSet chans = channels();
  {
    std::lock_guard lock(mu_);
    if (closed_) return errors::channelClosed;
    lanes_[static_cast<std::size_t>(o.l)].push_back(p);
  }
  // Most messages find room at once and go out from here, without a wait.
  std::array<bool, targets> blocked{};
  if (pass(chans, blocked) && direct_) direct_->close();
  {
    std::lock_guard lock(mu_);
    if (p->at == pending::stage::done) return p->err;
  }
  wake_.send();
  Woken w = waitFirst(ctx, {&p->finished}, o.timeout);
  std::lock_guard lock(mu_);
  if (p->at == pending::stage::done) return p->err;
  // Still waiting (or its relay copy is): withdraw it. A message already on the direct link counts
  // as sent; only its copy is given up.
  auto& l = lanes_[static_cast<std::size_t>(o.l)];
  if (auto it = std::find(l.begin(), l.end(), p); it != l.end()) l.erase(it);
  if (p->at == pending::stage::copying) return {};
  p->at = pending::stage::done;
  return w.kind == Woken::timeout ? errors::timeout : (ctx.err() ? ctx.err() : errors::canceled);
}

bool sessionSender::post(ChannelMessage m, const sendOpts& o) {
  auto p = std::make_shared<pending>();
  std::size_t size = m.data.size();
  p->m = std::move(m);
  p->o = o;
  p->posted = true;
  if (o.timeout) p->deadline = Clock::real().now() + *o.timeout;
  channelSet chans = channels();
  {
    std::lock_guard lock(mu_);
    auto l = static_cast<std::size_t>(o.l);
    if (closed_ || posted_[l] + size > senderLimits::postedBytes) return false;
    posted_[l] += size;
    lanes_[l].push_back(std::move(p));
  }
  std::array<bool, targets> blocked{};
  if (pass(chans, blocked) && direct_) direct_->close();
  wake_.send();
  return true;
}

void sessionSender::close() {
  std::array<std::deque<std::shared_ptr<pending>>, laneCount> left;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    left.swap(lanes_);
    posted_ = {};
    for (auto& l : left)
      for (auto& p : l) {
        p->err = p->at == pending::stage::copying ? Error() : errors::channelClosed;
        p->at = pending::stage::done;
      }
  }
  for (auto& l : left)
    for (auto& p : l) p->finished.send();
  wake_.send();
}

std::size_t sessionSender::waiting() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& l : lanes_) n += l.size();
  return n;
}

bool sessionSender::pass(const channelSet& chans, std::array<bool, targets>& blocked) {
  std::vector<std::shared_ptr<pending>> finished;
  bool closeLink = false;
  const auto now = Clock::real().now();
  {
    std::lock_guard lock(mu_);
    std::array<bool, targets> gone{};  // direct channels that refused a message as closed
    for (std::size_t li = 0; li < laneCount; ++li) {
      auto& l = lanes_[li];
      for (auto it = l.begin(); it != l.end();) {
        pending& p = **it;
        auto finish = [&](Error e) {
          p.err = std::move(e);
          p.at = pending::stage::done;
          if (p.posted) posted_[li] -= std::min(posted_[li], p.m.data.size());
          finished.push_back(*it);
          it = l.erase(it);
        };
        if (p.posted && p.deadline && now >= *p.deadline) {
          finish(errors::timeout);
          continue;
        }
        // The channel this message takes now.
        target t = toRelay;
        if (p.at == pending::stage::waiting) {
          bool main = chans[toMain] && !gone[toMain], fast = chans[toFast] && !gone[toFast];
          if (p.o.v == via::fast && fast) t = toFast;
          else if (p.o.v != via::relay && main) t = toMain;
        }
        if (blocked[t]) {
          ++it;
          continue;
        }
        MessageChannel& ch = *chans[t];
        if (!ch.lowWater().poll()) {
          blocked[t] = true;
          ++it;
          continue;
        }
        std::size_t size = p.m.data.size();
        // A copy for the relay is made before the message is handed over (the channel takes it).
        std::optional<ChannelMessage> copy;
        if (t != toRelay && p.o.recordCopy && recording_) copy = p.m;
        switch (ch.trySend(std::move(p.m))) {
          case SendResult::queued:
            if (copy) {
              wrapAsCopy(*copy);
              p.m = std::move(*copy);
              p.at = pending::stage::copying;
              continue;  // the same message again, now for the relay
            }
            if (p.posted) posted_[li] -= std::min(posted_[li], size);
            p.err = {};
            p.at = pending::stage::done;
            finished.push_back(*it);
            it = l.erase(it);
            break;
          case SendResult::full:
            blocked[t] = true;
            ++it;
            break;
          case SendResult::closed:
            if (t == toRelay) {
              // The copy of a message that went over the direct link is not worth an error.
              finish(p.at == pending::stage::copying ? Error() : errors::channelClosed);
            } else {
              gone[t] = true;
              if (p.o.closeLinkOnFail) closeLink = true;
              // Tried again at once, on the path that is left.
            }
            break;
        }
      }
    }
  }
  for (auto& p : finished) p->finished.send();
  return closeLink;
}

void sessionSender::run(const Context& ctx) {
  auto [own, stop] = withCancel(Context::root(Clock::real()));
  OnDone ended = ctx.onDone([&stop] { stop.cancel(); });
  while (!own.done()) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
    }
    channelSet chans = channels();
    std::array<bool, targets> blocked{};
    if (pass(chans, blocked) && direct_) {
      direct_->close();
      continue;
    }
    std::vector<Waitable*> waits{&wake_};
    for (int t = 0; t < targets; ++t)
      if (blocked[t]) waits.push_back(&chans[t]->lowWater());
    std::optional<Clock::time_point> next;
    {
      std::lock_guard lock(mu_);
      for (const auto& l : lanes_)
        for (const auto& p : l)
          if (p->deadline && (!next || *p->deadline < *next)) next = p->deadline;
    }
    std::optional<Clock::duration> wait;
    if (next) wait = std::max<Clock::duration>(*next - Clock::real().now(), Clock::duration::zero());
    waitFirst(own, std::span<Waitable* const>(waits.data(), waits.size()), wait);
  }
  ended = OnDone();
  close();
}

}  // namespace vlm
