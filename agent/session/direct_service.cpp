#include "agent/session/direct_service.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "agent/base/log.h"
#include "agent/lib/json.h"

namespace vlm {

namespace {

using namespace std::chrono_literals;

constexpr const char* couldNotOpen = "This computer could not open a direct connection.";
constexpr auto replyTimeout = 5s;
constexpr auto pathTimeout = 5s;

std::string rtcText(std::string kind, std::string sdp = {}, std::string said = {}, std::string path = {}) {
  rtcMsg m;
  m.type = "rtc";
  m.kind = std::move(kind);
  m.sdp = std::move(sdp);
  m.said = std::move(said);
  m.path = std::move(path);
  return json::encode(m);
}

}  // namespace

std::shared_ptr<directService> directService::make(const Context& ctx, std::shared_ptr<directLink> link,
                                                   std::shared_ptr<sessionOutput> out,
                                                   std::shared_ptr<WorkerPool> workers, dispatchers to) {
  return std::make_shared<directService>(ctx, std::move(link), std::move(out), std::move(workers), std::move(to));
}

directService::directService(const Context& ctx, std::shared_ptr<directLink> link, std::shared_ptr<sessionOutput> out,
                             std::shared_ptr<WorkerPool> workers, dispatchers to)
    : link_(std::move(link)),
      out_(std::move(out)),
      workers_(workers),
      inbound_(std::make_shared<ByteQueue<ChannelMessage>>(directServiceLimits::inboundBudget,
                                                           directServiceLimits::inboundLowWater)),
      tasks_(ctx) {
  // The callbacks run on the stack's threads: they queue and never wait. What does not fit is dropped.
  std::weak_ptr<ByteQueue<ChannelMessage>> q = inbound_;
  std::weak_ptr<sessionOutput> o = out_;
  directCallbacks cb;
  cb.onText = [q](std::string text) {
    if (auto in = q.lock()) {
      std::size_t n = text.size();
      (void)in->tryPush({.binary = false, .data = std::move(text)}, n);
    }
  };
  cb.onBinary = [q](std::string bytes) {
    if (auto in = q.lock()) {
      std::size_t n = bytes.size();
      (void)in->tryPush({.binary = true, .data = std::move(bytes)}, n);
    }
  };
  cb.onPath = [o](std::string path) {
    if (auto out = o.lock())
      (void)out->post({.binary = false, .data = rtcText("path", {}, {}, std::move(path))},
                      {.l = lane::control, .v = via::relay, .timeout = pathTimeout});
  };
  link_->setCallbacks(std::move(cb));
  tasks_.start("direct link reader", [in = inbound_, to = std::move(to)](const Context& c) {
    while (auto m = in->pop(c)) {
      if (m->binary) {
        if (to.binary) to.binary(m->data);
      } else if (to.text) {
        to.text(m->data);
      }
    }
  });
}

directService::~directService() { close(); }

std::vector<serviceRoute> directService::routes() const {
  return {{.type = "rtc", .screenOnly = true, .relayOnly = true}};
}

void directService::announce(capsLevels& levels) const {
  levels.direct = std::max(levels.direct, 2);
  levels.track = std::max(levels.track, 1);
}

void directService::receive(const inputEvent&, std::string_view message, msgFrom) {
  auto m = parseRTC(message);
  if (!m) return;
  if (m->kind == "bye") {
    // The viewer gave the connection up, perhaps over a path that no longer carries anything: the
    // fall-back is logged here, as the stack may never report the loss.
    if (link_->close()) logf("remote: direct connection closed, back through Vellmor's relay");
  } else if (m->kind == "probe_bye") {
    link_->closeProbe();
  } else {
    answer(*m);
  }
}

void directService::answer(const rtcMsg& m) {
  auto workers = workers_.lock();
  if (!workers) return;
  (void)workers->submit(workers->context(), m.kind == "probe" ? "route check" : "direct offer",
                        [self = shared_from_this(), m](const Context& c) { self->reply(c, m); });
}

void directService::reply(const Context& ctx, const rtcMsg& m) {
  auto [c, cancel] = withTimeout(ctx, directLimits::requestLimit);
  std::string text;
  if (m.kind == "probe") {
    auto sdp = link_->probeOffer(c, m);
    text = sdp ? rtcText("probe_answer", *sdp) : rtcText("probe_fail", {}, sdp.error().message());
  } else {
    auto sdp = link_->offer(c, m);
    if (sdp) {
      text = rtcText("answer", *sdp);
    } else {
      logf("remote: no direct connection: {}", sdp.error());
      text = rtcText("fail", {}, couldNotOpen);
    }
  }
  (void)out_->send(ctx, {.binary = false, .data = std::move(text)},
                   {.l = lane::control, .v = via::relay, .timeout = replyTimeout});
}

void directService::close() {
  if (closed_.exchange(true)) return;
  link_->shutdown();
  inbound_->close();
  (void)tasks_.stop(std::chrono::seconds(2));
}

}  // namespace vlm
