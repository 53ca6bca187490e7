#include "agent/session/webrtc/webrtc_track.h"

#include <gst/app/gstappsrc.h>

#include <cmath>
#include <random>


namespace vlm::gstlink {

namespace {

// Bytes the source may hold before it drops the oldest frames: a stuck connection costs no memory.
constexpr guint64 sourceBytes = 8 << 20;
// The 8-byte transport-wide sequence number extension comes after the payloader's size check.
constexpr int extensionBytes = 8;

GstPadProbeReturn onUpstream(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* ev = gst_pad_probe_info_get_event(info);
  if (ev && GST_EVENT_TYPE(ev) == GST_EVENT_CUSTOM_UPSTREAM) {
    const GstStructure* s = gst_event_get_structure(ev);
    if (s && gst_structure_has_name(s, "GstForceKeyUnit")) static_cast<std::atomic<bool>*>(data)->store(true);
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

Result<std::shared_ptr<gstTrack>> gstTrack::add(GstElement* pipeline, GstElement* webrtc, const offeredVideo& video,
                                                int startBps, Clock& clock) {
  auto t = std::make_shared<gstTrack>(clock, startBps);
  t->mline_ = video.mline;
  t->feedbackExpected_ = video.twccId > 0;
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  if (!src || !pay || !filter) {
    for (GstElement* e : {src, pay, filter})
      if (e) gst_object_unref(e);
    return fail("the H.264 payloader is not installed");
  }
  GstCaps* srcCaps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
  g_object_set(src, "caps", srcCaps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE, "max-bytes",
               sourceBytes, "block", FALSE, nullptr);
  gst_caps_unref(srcCaps);
  // Drops the oldest frames when the connection stops taking them.
  g_object_set(src, "leaky-type", 2 /* downstream */, nullptr);

  std::random_device rd;
  std::uniform_int_distribution<int> seq(0, 32'766);
  // The RTP time stamp is the frame's own (the viewer matches it with the "vr" message), so the
  // payloader adds no offset of its own.
  g_object_set(pay, "mtu", guint(directLimits::rtpMTU - extensionBytes), "pt", guint(video.payload), "seqnum-offset",
               seq(rd), "timestamp-offset", guint(0), "config-interval", -1, "aggregate-mode", 1 /* zero-latency */,
               nullptr);

  std::string caps = fmt::format(
      "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload={},"
      "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true,"
      "rtcp-fb-transport-cc=(boolean)true,rtcp-fb-goog-remb=(boolean)true",
      video.payload);
  if (video.twccId > 0) caps += fmt::format(",extmap-{}=(string){}", video.twccId, twccURI);
  GstCaps* rtpCaps = gst_caps_from_string(caps.c_str());
  if (!rtpCaps) {
    for (GstElement* e : {src, pay, filter}) gst_object_unref(e);
    return fail("the video caps do not parse");
  }
  g_object_set(filter, "caps", rtpCaps, nullptr);
  gst_caps_unref(rtpCaps);

  gst_bin_add_many(GST_BIN(pipeline), src, pay, filter, nullptr);
  if (!gst_element_link_many(src, pay, filter, nullptr)) return fail("the video branch does not link");
  std::string name = fmt::format("sink_{}", video.mline);
  GstPad* sink = gst_element_request_pad_simple(webrtc, name.c_str());
  if (!sink) return fail("the connection has no pad for its video");
  GstPad* out = gst_element_get_static_pad(filter, "src");
  GstPadLinkReturn linked = gst_pad_link(out, sink);
  gst_object_unref(out);
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sink, "transceiver", &trans, nullptr);
  gst_object_unref(sink);
  if (linked != GST_PAD_LINK_OK) {
    if (trans) gst_object_unref(trans);
    return fail("the video branch does not link to the connection");
  }
  if (!trans) return fail("the connection's video has no transceiver");
  g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE, nullptr);
  t->transceiver_ = ref<GstWebRTCRTPTransceiver>::adopt(trans);

  // The viewer's picture loss indications and full intra requests come up to the payloader as
  // key-unit events.
  GstPad* paySink = gst_element_get_static_pad(pay, "sink");
  gst_pad_add_probe(paySink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstream, &t->keyRequested_, nullptr);
  gst_object_unref(paySink);

  for (GstElement* e : {src, pay, filter}) gst_element_sync_state_with_parent(e);
  t->src_ = ref<GstElement>::share(src);
  return t;
}

gstTrack::~gstTrack() = default;

void gstTrack::stop() { stopped_ = true; }

Error gstTrack::write(std::span<const std::uint8_t> frame, std::uint32_t ts) {
  std::lock_guard lock(mu_);
  if (stopped_) return Error("the video track has ended");
  const Clock::time_point now = clock_.now();
  if (feedbackExpected_ && estimator_.silent(now)) return Error("the viewer receives none of its frames");
  // 32-bit time stamps wrap after 13 hours; the pipeline's times must not.
  if (lastTs_ && ts < *lastTs_ && *lastTs_ - ts > 0x8000'0000u) wrapped_ += std::uint64_t(1) << 32;
  lastTs_ = ts;
  std::uint64_t ticks = wrapped_ + ts;
  GstBuffer* buf = gst_buffer_new_memdup(frame.data(), frame.size());
  // Rounded up, so that the payloader's rounding down gives back exactly `ts`.
  GST_BUFFER_PTS(buf) = GST_BUFFER_DTS(buf) = gst_util_uint64_scale_ceil(ticks, GST_SECOND, 90'000);
  GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(src_.get()), buf);
  if (r != GST_FLOW_OK) return Error(fmt::format("the video track stopped ({})", gst_flow_get_name(r)));
  estimator_.sent(now);
  return {};
}

bool gstTrack::poll(GstElement* webrtc) {
  if (stopped_) return false;
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
  if (!rtpbin) return true;
  GstStructure* stats = nullptr;
  for (guint id = 0; id < 4 && !stats; ++id) {
    GstElement* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-session", id, &session);
    if (!session) continue;
    GstStructure* s = nullptr;
    g_object_get(session, "twcc-stats", &s, nullptr);
    gst_object_unref(session);
    if (s && gst_structure_has_field(s, "packets-sent")) stats = s;
    else if (s) gst_structure_free(s);
  }
  gst_object_unref(rtpbin);
  if (!stats) return true;
  twccReport r;
  r.at = clock_.now();
  r.packetsSent = int(number(stats, "packets-sent").value_or(0));
  r.packetsReceived = int(number(stats, "packets-recv").value_or(0));
  r.sentBps = number(stats, "bitrate-sent").value_or(0);
  r.receivedBps = number(stats, "bitrate-recv").value_or(0);
  // Nanoseconds; the stack marks a report without any as the most negative value.
  double dod = number(stats, "avg-delta-of-delta").value_or(0);
  r.deltaOfDeltaMs = std::abs(dod) < 1e10 ? dod / 1e6 : 0;
  gst_structure_free(stats);
  std::tuple<double, double, double, double> key{double(r.packetsSent), double(r.packetsReceived), r.sentBps,
                                                 r.deltaOfDeltaMs};
  std::lock_guard lock(mu_);
  if (r.packetsSent == 0 || lastStats_ == key) return true;
  lastStats_ = key;
  estimator_.feedback(r);
  return true;
}

}  // namespace vlm::gstlink
