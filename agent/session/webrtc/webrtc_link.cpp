// The direct link on webrtcbin. Each connection (and each route check) is a pipeline of its own with
// one webrtcbin; the viewer's offer is answered without trickling. The stack's callbacks come on its
// own threads (webrtcbin's, the SCTP streaming thread, libnice's context): they only flip the link's
// atomics, record what they saw and hand messages to the session's callbacks, which queue. What may
// block (a pipeline's state change to NULL) runs on the link's one GLib main-loop thread.
#include "agent/session/webrtc/webrtc_link.h"

#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <atomic>
#include <set>
#include <vector>

#include "agent/base/log.h"
#include "agent/lib/chan.h"
#include "agent/session/remote_direct.h"
#include "agent/session/remote_session.h"
#include "agent/session/webrtc/gst_common.h"
#include "agent/session/webrtc/webrtc_track.h"

namespace vlm {

namespace gstlink {
namespace {

constexpr const char* mainLabel = "vlm-screen";
constexpr const char* fastLabel = "vlm-fast";
constexpr const char* tooManyTries = "too many tries";
constexpr const char* tooManyChecks = "too many route checks";
constexpr const char* notOpen = "not open";
constexpr auto statsEvery = 100u;  // ms between looks at the video's congestion statistics

class link;
struct peer;
class dcChannel;

// The addresses of this computer's interfaces, loopback included.
std::set<std::string> ownAddresses() {
  std::set<std::string> out;
  GList* ips = nice_interfaces_get_local_ips(TRUE);
  for (GList* i = ips; i; i = i->next) {
    out.insert(static_cast<const char*>(i->data));
    g_free(i->data);
  }
  g_list_free(ips);
  return out;
}

std::string candidateType(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST: return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
  }
  return "host";
}

std::string addressOf(const NiceCandidate* c) {
  char buf[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&c->addr, buf);
  return buf;
}

// The URI webrtcbin takes for an ICE server's URL: stun://host:port, or turn(s)://user:pass@host:port.
std::string stackURI(const std::string& url, const iceServer& s) {
  auto colon = url.find(':');
  std::string scheme = url.substr(0, colon), rest = url.substr(colon + 1);
  while (rest.starts_with("/")) rest.erase(0, 1);
  if (scheme == "stun") return "stun://" + rest;
  char* user = g_uri_escape_string(s.username.c_str(), nullptr, FALSE);
  char* pass = g_uri_escape_string(s.credential.c_str(), nullptr, FALSE);
  std::string uri = scheme + "://" + user + ":" + pass + "@" + rest;
  g_free(user);
  g_free(pass);
  return uri;
}

// One connection (or route check): its pipeline, its channels and track, what its ICE agent chose.
struct peer {
  bool probe = false;
  bool viewOnly = false;
  bool hasServers = false;
  std::weak_ptr<link> owner;
  ref<GstElement> pipeline;
  GstElement* webrtc = nullptr;  // owned by the pipeline
  ref<GObject> agent;            // the NiceAgent
  std::shared_ptr<gatherWatch> gathering;
  std::shared_ptr<gstTrack> track;
  bool trackNegotiated = false;
  std::vector<std::pair<gpointer, gulong>> handlers;  // to disconnect before the pipeline goes
  std::mutex mu;                                      // guards the fields below
  std::shared_ptr<dcChannel> main, fast;
  std::optional<std::pair<std::string, std::string>> localPair, remotePair;  // (type, address)
  bool closing = false;
};

using peerRef = std::weak_ptr<peer>;

gulong connectPeer(gpointer obj, const char* signal, GCallback cb, const std::shared_ptr<peer>& p) {
  gulong id = g_signal_connect_data(obj, signal, cb, new peerRef(p),
                                    [](gpointer d, GClosure*) { delete static_cast<peerRef*>(d); }, GConnectFlags(0));
  std::lock_guard lock(p->mu);
  p->handlers.emplace_back(obj, id);
  return id;
}

std::shared_ptr<peer> peerOf(gpointer d) { return static_cast<peerRef*>(d)->lock(); }

// A data channel as the session's sender sees it: sends never block (webrtcbin queues them); the
// channel takes a message while at most 512 KiB are buffered, which its low-water level tells.
class dcChannel final : public MessageChannel {
 public:
  dcChannel(GstWebRTCDataChannel* dc, std::shared_ptr<mainLoop> loop, std::function<bool()> current)
      : dc_(ref<GstWebRTCDataChannel>::share(dc)),
        loop_(std::move(loop)),
        current_(std::move(current)),
        low_([this] { return isLow(); }) {}

  SendResult trySend(ChannelMessage&& m) override {
    if (closed_ || !current_()) return SendResult::closed;
    if (buffered() > directLimits::bufferedHigh) {
      armRecheck();
      return SendResult::full;
    }
    GError* err = nullptr;
    bool ok = true;
    if (!m.binary) {
      ok = gst_webrtc_data_channel_send_string_full(dc_.get(), m.data.c_str(), &err);
    } else {
      for (const std::string& piece : cutBinary(m.data)) {
        GBytes* b = g_bytes_new(piece.data(), piece.size());
        ok = gst_webrtc_data_channel_send_data_full(dc_.get(), b, &err);
        g_bytes_unref(b);
        if (!ok) break;
      }
    }
    if (err) g_error_free(err);
    if (!ok) {
      markClosed();
      return SendResult::closed;
    }
    return SendResult::queued;
  }

  std::size_t queuedBytes() const override { return buffered(); }
  Waitable& lowWater() override { return low_; }

  // What the viewer sends comes through the link's callbacks; reading here only waits for the end.
  Result<ChannelMessage> read(const Context& ctx) override {
    while (!closed_) {
      if (waitFirst(ctx, {&gone_}).kind == Woken::done) return fail(ctx.err());
    }
    return fail(errors::channelClosed);
  }

  void close() override {
    if (!markClosed()) return;
    auto keep = std::make_shared<ref<GstWebRTCDataChannel>>(ref<GstWebRTCDataChannel>::share(dc_.get()));
    loop_->post([keep] { gst_webrtc_data_channel_close(keep->get()); });
  }

  // The stack said the buffer drained, or the channel ended.
  void drained() { low_.changed(); }
  bool markClosed() {
    if (closed_.exchange(true)) return false;
    gone_.send();
    low_.changed();
    return true;
  }
  GstWebRTCDataChannel* dc() const { return dc_.get(); }

 private:
  std::size_t buffered() const {
    guint64 n = 0;
    g_object_get(dc_.get(), "buffered-amount", &n, nullptr);
    return static_cast<std::size_t>(n);
  }
  bool isLow() {
    if (closed_ || !current_()) return true;
    if (buffered() <= directLimits::bufferedHigh) return true;
    armRecheck();
    return false;
  }
  // While above the mark, the level is looked at again every 10 ms, besides the stack's own signal.
  void armRecheck() {
    if (rechecking_.exchange(true)) return;
    std::weak_ptr<bool> alive = alive_;
    loop_->every(std::chrono::duration_cast<std::chrono::milliseconds>(directLimits::bufferedRecheck).count(),
                 [this, alive] {
                   if (alive.expired()) return false;
                   low_.changed();
                   if (closed_ || buffered() <= directLimits::bufferedHigh) {
                     rechecking_ = false;
                     return false;
                   }
                   return true;
                 });
  }

  ref<GstWebRTCDataChannel> dc_;
  std::shared_ptr<mainLoop> loop_;
  std::function<bool()> current_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> rechecking_{false};
  Signal gone_;
  LevelSignal low_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // last: the recheck timer holds it weakly
};

class link final : public directLink, public std::enable_shared_from_this<link> {
 public:
  explicit link(const Context& session) : loop_(std::make_shared<mainLoop>(session)), clock_(session.clock()) {}
  ~link() override { shutdown(); }

  bool isOpen() const override { return open_; }
  std::uint64_t generation() const override { return gen_; }
  bool viewOnly() const override {
    std::lock_guard lock(mu_);
    return viewOnly_;
  }
  std::shared_ptr<MessageChannel> channel(bool fast) override {
    std::shared_ptr<peer> p;
    {
      std::lock_guard lock(mu_);
      if (!open_) return nullptr;
      p = pc_;
    }
    if (!p) return nullptr;
    std::lock_guard lock(p->mu);
    return fast ? p->fast : p->main;
  }
  std::shared_ptr<videoTrack> track() override {
    std::lock_guard lock(mu_);
    if (!open_ || !pc_ || !pc_->track || !pc_->trackNegotiated) return nullptr;
    return pc_->track;
  }
  void setCallbacks(directCallbacks cb) override {
    std::lock_guard lock(mu_);
    cb_ = std::move(cb);
  }

  bool close() override {
    std::shared_ptr<peer> old, oldProbe;
    bool was = false;
    {
      std::lock_guard lock(mu_);
      old = std::move(pc_);
      oldProbe = std::move(probe_);
      if (open_) {
        open_ = false;
        gen_++;
        was = true;
      }
    }
    retire(std::move(old));
    retire(std::move(oldProbe));
    return was;
  }

  void closeProbe() override {
    std::shared_ptr<peer> old;
    {
      std::lock_guard lock(mu_);
      old = std::move(probe_);
    }
    retire(std::move(old));
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      if (shut_) return;
      shut_ = true;
    }
    close();
    loop_->stop(std::chrono::seconds(2));
  }

  Result<std::string> offer(const Context& ctx, const rtcMsg& m) override;
  Result<std::string> probeOffer(const Context& ctx, const rtcMsg& m) override;

  // ---- from the stack's threads ----
  void onDataChannel(const std::shared_ptr<peer>& p, GstWebRTCDataChannel* dc);
  void opened(const std::shared_ptr<peer>& p);
  void lost(const std::shared_ptr<peer>& p);
  void admit(const std::shared_ptr<peer>& p, std::string_view text);
  void admitBinary(const std::shared_ptr<peer>& p, std::string_view bytes);
  void pairChosen(const std::shared_ptr<peer>& p, NiceCandidate* local, NiceCandidate* remote);

 private:
  Result<std::shared_ptr<peer>> makePeer(const directSettings& s, bool probe);
  // Sets the offer, answers it, and waits until enough candidates are known; gives the answer's SDP.
  Result<std::string> answer(const Context& ctx, const std::shared_ptr<peer>& p, const rtcMsg& m,
                             const directSettings& s, Clock::duration deadline, bool video);
  // Closes a connection on the loop: handlers off, pipeline to NULL, references dropped.
  void retire(std::shared_ptr<peer> p);
  bool current(const std::shared_ptr<peer>& p) const {
    std::lock_guard lock(mu_);
    return pc_ == p;
  }

  std::shared_ptr<mainLoop> loop_;
  Clock& clock_;
  mutable std::mutex mu_;  // guards the fields below; never held across a call into the stack
  std::shared_ptr<peer> pc_, probe_;
  int offers_ = 0, probes_ = 0;
  bool viewOnly_ = false;
  bool shut_ = false;
  std::string path_;
  directCallbacks cb_;
  std::atomic<bool> open_{false};
  std::atomic<std::uint64_t> gen_{0};
};

// ---- signal handlers ----

void onIceCandidate(GstElement*, guint, gchar* candidate, gpointer d) {
  auto p = peerOf(d);
  if (!p || !candidate) return;
  if (auto c = parseCandidate(candidate)) p->gathering->candidate(c->type);
}

void onGatheringState(GObject* webrtc, GParamSpec*, gpointer d) {
  auto p = peerOf(d);
  if (!p) return;
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) p->gathering->complete();
}

void onConnectionState(GObject* webrtc, GParamSpec*, gpointer d) {
  auto p = peerOf(d);
  if (!p) return;
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED || state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
      state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED)
    if (auto l = p->owner.lock()) l->lost(p);
}

void onIceState(GObject* webrtc, GParamSpec*, gpointer d) {
  auto p = peerOf(d);
  if (!p) return;
  GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "ice-connection-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED || state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED ||
      state == GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED)
    if (auto l = p->owner.lock()) l->lost(p);
}

void onDataChannelSignal(GstElement*, GstWebRTCDataChannel* dc, gpointer d) {
  auto p = peerOf(d);
  if (!p) return;
  if (auto l = p->owner.lock()) l->onDataChannel(p, dc);
  else gst_webrtc_data_channel_close(dc);
}

void onChannelOpen(GstWebRTCDataChannel*, gpointer d) {
  auto p = peerOf(d);
  if (!p) return;
  if (auto l = p->owner.lock()) l->opened(p);
}

void onChannelClose(GstWebRTCDataChannel*, gpointer d) {
  auto p = peerOf(d);
  if (!p) return;
  std::shared_ptr<dcChannel> main;
  {
    std::lock_guard lock(p->mu);
    main = p->main;
  }
  if (main) main->markClosed();
  if (auto l = p->owner.lock()) l->lost(p);
}

void onChannelLow(GstWebRTCDataChannel*, gpointer d) {
  auto p = peerOf(d);
  if (!p) return;
  std::lock_guard lock(p->mu);
  if (p->main) p->main->drained();
}

void onMessageString(GstWebRTCDataChannel*, gchar* str, gpointer d) {
  auto p = peerOf(d);
  if (!p || !str) return;
  if (auto l = p->owner.lock()) l->admit(p, str);
}

void onMessageData(GstWebRTCDataChannel*, GBytes* data, gpointer d) {
  auto p = peerOf(d);
  if (!p || !data) return;
  gsize n = 0;
  const char* bytes = static_cast<const char*>(g_bytes_get_data(data, &n));
  if (auto l = p->owner.lock()) l->admitBinary(p, std::string_view(bytes ? bytes : "", n));
}

void onSelectedPair(NiceAgent*, guint, guint, NiceCandidate* local, NiceCandidate* remote, gpointer d) {
  auto p = peerOf(d);
  if (!p || !local || !remote) return;
  if (auto l = p->owner.lock()) l->pairChosen(p, local, remote);
}

// ---- the link ----

Result<std::shared_ptr<peer>> link::makePeer(const directSettings& s, bool probe) {
  auto p = std::make_shared<peer>();
  p->probe = probe;
  p->hasServers = s.hasServers;
  p->owner = weak_from_this();
  p->gathering = std::make_shared<gatherWatch>(clock_, s.hasServers);
  p->pipeline = ref<GstElement>::adopt(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  p->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!p->webrtc) return fail("the WebRTC stack is not installed");
  gst_bin_add(GST_BIN(p->pipeline.get()), p->webrtc);
  g_object_set(p->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

  // ICE servers: webrtcbin takes one STUN server and any number of TURN servers.
  bool stunSet = false;
  for (const iceServer& server : s.ice)
    for (const std::string& url : server.urls) {
      std::string uri = stackURI(url, server);
      if (url.starts_with("stun:")) {
        if (!stunSet) g_object_set(p->webrtc, "stun-server", uri.c_str(), nullptr);
        stunSet = true;
      } else {
        gboolean added = FALSE;
        g_signal_emit_by_name(p->webrtc, "add-turn-server", uri.c_str(), &added);
      }
    }

  // Candidates: UDP only, on the link's ports, from the addresses the connection may use.
  GObject* ice = nullptr;
  g_object_get(p->webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return fail("the WebRTC stack has no ICE agent");
  g_object_set(ice, "ice-tcp", FALSE, "ice-udp", TRUE, "min-rtp-port", guint(directLimits::portMin), "max-rtp-port",
               guint(directLimits::portMax), nullptr);
  GObject* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  g_object_unref(ice);
  if (!agent) return fail("the WebRTC stack has no ICE agent");
  p->agent = ref<GObject>::adopt(agent);
  // A silent peer fails the connection after the failed time-out; keep-alives are checks, so that
  // a peer that stops answering is noticed.
  g_object_set(agent, "idle-timeout", guint(s.failed.count()), "keepalive-conncheck", TRUE, nullptr);
  int usable = 0;
  GList* ips = nice_interfaces_get_local_ips(FALSE);
  for (GList* i = ips; i; i = i->next) {
    const char* ip = static_cast<const char*>(i->data);
    if (candidateIP(ip, s.hasServers)) {
      NiceAddress a;
      nice_address_init(&a);
      if (nice_address_set_from_string(&a, ip) && nice_agent_add_local_address(NICE_AGENT(agent), &a)) ++usable;
    }
    g_free(i->data);
  }
  g_list_free(ips);
  // With no address added the agent would use every interface: refuse instead.
  if (usable == 0) return fail("this computer has no network address a direct connection may use");

  connectPeer(p->webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), p);
  connectPeer(p->webrtc, "notify::ice-gathering-state", G_CALLBACK(onGatheringState), p);
  connectPeer(agent, "new-selected-pair-full", G_CALLBACK(onSelectedPair), p);
  if (!probe) {
    connectPeer(p->webrtc, "notify::connection-state", G_CALLBACK(onConnectionState), p);
    connectPeer(p->webrtc, "notify::ice-connection-state", G_CALLBACK(onIceState), p);
  }
  // A route check's channels are ignored, but taken and closed so that none stays half open.
  connectPeer(p->webrtc, "on-data-channel", G_CALLBACK(onDataChannelSignal), p);

  if (gst_element_set_state(p->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return fail("the WebRTC pipeline does not start");
  return p;
}

Result<std::string> link::answer(const Context& ctx, const std::shared_ptr<peer>& p, const rtcMsg& m,
                                 const directSettings& s, Clock::duration deadline, bool video) {
  const std::set<std::string> own = ownAddresses();
  // Remote candidates the connection may not use are taken out before the stack sees them.
  std::string sdp = filterCandidates(m.sdp, [&](const sdpCandidate& c) {
    return candidateIP(c.address, s.hasServers) && !own.contains(c.address);
  });
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK || !msg) return fail("the offer's SDP does not parse");
  GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
  {
    promiseWait w;
    g_signal_emit_by_name(p->webrtc, "set-remote-description", offer, w.promise());
    auto r = w.wait(ctx, "setting the offer");
    gst_webrtc_session_description_free(offer);
    if (!r) return fail(r.error());
  }

  if (video) {
    auto offered = videoOffered(sdp);
    Result<std::shared_ptr<gstTrack>> t = offered ? gstTrack::add(p->pipeline.get(), p->webrtc, *offered,
                                                                  startKbps.load() * 1000, clock_)
                                                  : fail("the offer's video has no H.264 this side sends");
    if (t) p->track = *t;
    else logf("remote: no video track ({}): the picture stays on the data channel", t.error());
  }

  GstWebRTCSessionDescription* ans = nullptr;
  {
    promiseWait w;
    g_signal_emit_by_name(p->webrtc, "create-answer", nullptr, w.promise());
    auto r = w.wait(ctx, "making the answer");
    if (!r) return fail(r.error());
    if (!*r || !gst_structure_get(*r, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &ans, nullptr) || !ans)
      return fail("the stack made no answer");
  }
  const Clock::time_point until = clock_.now() + deadline;
  p->gathering->start();
  {
    promiseWait w;
    g_signal_emit_by_name(p->webrtc, "set-local-description", ans, w.promise());
    auto r = w.wait(ctx, "setting the answer");
    gst_webrtc_session_description_free(ans);
    if (!r) return fail(r.error());
  }
  if (p->track) {
    std::weak_ptr<peer> wp = p;
    std::weak_ptr<gstTrack> wt = p->track;
    loop_->every(statsEvery, [wp, wt] {
      auto pp = wp.lock();
      auto tt = wt.lock();
      return pp && tt && pp->webrtc && tt->poll(pp->webrtc);
    });
  }

  if (Error e = p->gathering->wait(ctx, until)) return fail(e);
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(p->webrtc, "local-description", &local, nullptr);
  if (!local) return fail("the stack has no answer");
  gchar* text = gst_sdp_message_as_text(local->sdp);
  gst_webrtc_session_description_free(local);
  if (p->track && text) {
    // The viewer gets the video when the answer sends it on the offer's video m-line.
    bool sends = answerSendsVideo(text, p->track->mline());
    std::lock_guard lock(mu_);
    p->trackNegotiated = sends;
  }
  std::string out = filterCandidates(text ? text : "", [&](const sdpCandidate& c) {
    return c.type == "relay" || candidateIP(c.address, s.hasServers);
  });
  g_free(text);
  return out;
}

Result<std::string> link::offer(const Context& ctx, const rtcMsg& m) {
  {
    std::lock_guard lock(mu_);
    if (shut_) return fail(notOpen);
    if (++offers_ > directLimits::offers) return fail(tooManyTries);
  }
  close();
  const directSettings s = settingsFor(m);
  const bool video = m.sdp.find("m=video") != std::string::npos && !m.view_only;
  auto made = makePeer(s, false);
  if (!made) return fail(made.error());
  std::shared_ptr<peer> p = *made;
  p->viewOnly = m.view_only;
  {
    std::lock_guard lock(mu_);
    if (shut_) {
      retire(p);
      return fail(notOpen);
    }
    pc_ = p;
    viewOnly_ = m.view_only;
  }
  auto sdp = answer(ctx, p, m, s, s.answerDeadline, video);
  if (!sdp) {
    close();
    return fail(sdp.error());
  }
  return sdp;
}

Result<std::string> link::probeOffer(const Context& ctx, const rtcMsg& m) {
  {
    std::lock_guard lock(mu_);
    if (shut_) return fail(notOpen);
    if (++probes_ > directLimits::probes) return fail(tooManyChecks);
  }
  closeProbe();
  const directSettings s = settingsFor(m);
  auto made = makePeer(s, true);
  if (!made) return fail(made.error());
  std::shared_ptr<peer> p = *made;
  {
    std::lock_guard lock(mu_);
    if (shut_) {
      retire(p);
      return fail(notOpen);
    }
    probe_ = p;
  }
  // The route check closes itself after its lifetime.
  std::weak_ptr<link> self = weak_from_this();
  std::weak_ptr<peer> wp = p;
  loop_->every(std::chrono::duration_cast<std::chrono::milliseconds>(directLimits::probeLifetime).count(), [self, wp] {
    auto l = self.lock();
    auto pp = wp.lock();
    if (l && pp) {
      std::shared_ptr<peer> old;
      {
        std::lock_guard lock(l->mu_);
        if (l->probe_ == pp) old = std::move(l->probe_);
      }
      l->retire(std::move(old));
    }
    return false;
  });
  auto sdp = answer(ctx, p, m, s, directLimits::probeAnswer, false);
  if (!sdp) {
    closeProbe();
    return fail(sdp.error());
  }
  return sdp;
}

void link::retire(std::shared_ptr<peer> p) {
  if (!p) return;
  {
    std::lock_guard lock(p->mu);
    if (p->closing) return;
    p->closing = true;
    if (p->main) p->main->markClosed();
    if (p->fast) p->fast->markClosed();
  }
  if (p->track) p->track->stop();
  loop_->post([p] {
    std::vector<std::pair<gpointer, gulong>> handlers;
    {
      std::lock_guard lock(p->mu);
      handlers.swap(p->handlers);
    }
    for (auto [obj, id] : handlers)
      if (g_signal_handler_is_connected(obj, id)) g_signal_handler_disconnect(obj, id);
    if (p->pipeline) gst_element_set_state(p->pipeline.get(), GST_STATE_NULL);
    {
      std::lock_guard lock(p->mu);
      p->main.reset();
      p->fast.reset();
    }
    p->track.reset();
    p->agent.reset();
    p->webrtc = nullptr;
    p->pipeline.reset();
  });
}

void link::onDataChannel(const std::shared_ptr<peer>& p, GstWebRTCDataChannel* dc) {
  gchar* label = nullptr;
  g_object_get(dc, "label", &label, nullptr);
  std::string name = label ? label : "";
  g_free(label);
  const bool isMain = name == mainLabel, isFast = name == fastLabel;
  bool taken = false;
  if (!p->probe && (isMain || isFast) && current(p)) {
    std::lock_guard lock(p->mu);
    auto& slot = isMain ? p->main : p->fast;
    if (!slot && !p->closing) {
      std::weak_ptr<link> self = weak_from_this();
      std::weak_ptr<peer> wp = p;
      slot = std::make_shared<dcChannel>(dc, loop_, [self, wp] {
        auto l = self.lock();
        auto pp = wp.lock();
        return l && pp && l->open_ && l->current(pp);
      });
      taken = true;
    }
  }
  if (!taken) {
    // Any other label, a second channel of a label, or a channel of a route check is closed at once.
    loop_->post([keep = std::make_shared<ref<GstWebRTCDataChannel>>(ref<GstWebRTCDataChannel>::share(dc))] {
      gst_webrtc_data_channel_close(keep->get());
    });
    return;
  }
  if (!isMain) return;  // the fast channel's messages are ignored
  g_object_set(dc, "buffered-amount-low-threshold", guint64(directLimits::bufferedHigh), nullptr);
  connectPeer(dc, "on-message-string", G_CALLBACK(onMessageString), p);
  connectPeer(dc, "on-message-data", G_CALLBACK(onMessageData), p);
  connectPeer(dc, "on-close", G_CALLBACK(onChannelClose), p);
  connectPeer(dc, "on-buffered-amount-low", G_CALLBACK(onChannelLow), p);
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(dc, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) opened(p);
  else connectPeer(dc, "on-open", G_CALLBACK(onChannelOpen), p);
}

void link::opened(const std::shared_ptr<peer>& p) {
  std::string path = "lan";
  {
    std::lock_guard lock(p->mu);
    if (p->localPair && p->remotePair)
      path = pathKind(p->localPair->first, p->localPair->second, p->remotePair->first, p->remotePair->second);
  }
  directCallbacks cb;
  {
    std::lock_guard lock(mu_);
    if (pc_ != p || open_) return;
    path_ = path;
    gen_++;
    open_ = true;
    cb = cb_;
  }
  logf("remote: direct connection open ({})", path);
  if (cb.onPath) cb.onPath(path);
}

void link::lost(const std::shared_ptr<peer>& p) {
  {
    std::lock_guard lock(mu_);
    if (pc_ != p || !open_) return;
    open_ = false;
    gen_++;
  }
  logf("remote: direct connection closed, back through Vellmor's relay");
}

void link::admit(const std::shared_ptr<peer>& p, std::string_view text) {
  if (!directAdmitsText(text, p->viewOnly)) return;
  std::function<void(std::string)> on;
  {
    std::lock_guard lock(mu_);
    if (pc_ != p) return;
    on = cb_.onText;
  }
  if (on) on(std::string(text));
}

void link::admitBinary(const std::shared_ptr<peer>& p, std::string_view bytes) {
  if (!directAdmitsBinary(bytes, p->viewOnly)) return;
  std::function<void(std::string)> on;
  {
    std::lock_guard lock(mu_);
    if (pc_ != p) return;
    on = cb_.onBinary;
  }
  if (on) on(std::string(bytes));
}

void link::pairChosen(const std::shared_ptr<peer>& p, NiceCandidate* local, NiceCandidate* remote) {
  std::string la = addressOf(local), ra = addressOf(remote);
  {
    std::lock_guard lock(p->mu);
    p->localPair = {candidateType(local->type), la};
    p->remotePair = {candidateType(remote->type), ra};
  }
  // A remote address learnt from the viewer's checks never went through the offer's filter.
  bool relayed = local->type == NICE_CANDIDATE_TYPE_RELAYED;
  bool ok = (relayed || candidateIP(la, p->hasServers)) && candidateIP(ra, p->hasServers) && !ownAddresses().contains(ra);
  if (ok) return;
  logf("remote: direct connection refused: the chosen route uses an address it may not");
  std::shared_ptr<peer> old;
  {
    std::lock_guard lock(mu_);
    if (pc_ == p) {
      old = std::move(pc_);
      if (open_) {
        open_ = false;
        gen_++;
      }
    } else if (probe_ == p) {
      old = std::move(probe_);
    }
  }
  retire(std::move(old));
}

}  // namespace
}  // namespace gstlink

std::shared_ptr<directLink> makeWebrtcLink(const Context& session) {
  static const bool usable = [] {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      logf("remote: no direct connections here: {}", err ? err->message : "the media framework does not start");
      if (err) g_error_free(err);
      return false;
    }
    GstElementFactory* f = gst_element_factory_find("webrtcbin");
    if (!f) {
      logf("remote: no direct connections here: the WebRTC stack is not installed");
      return false;
    }
    gst_object_unref(f);
    return true;
  }();
  if (!usable) return nullptr;
  return std::make_shared<gstlink::link>(session);
}

}  // namespace vlm
