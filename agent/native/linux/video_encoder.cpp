// The video encoder over libavcodec. A hardware encoder is taken when one opens (VA-API, then
// NVENC), else libx264 / libx265, all at real-time settings: no B-frames, no look-ahead, one frame
// in and one frame out. The output is normalised to an Annex B stream with four-byte start codes
// whose key frames begin with the parameter sets.
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "agent/native/linux/yuv.h"
#include "agent/native/vlm.h"

namespace {

enum class kind { vaapi, nvenc, software };

struct engine {
  const char* h264;
  const char* h265;
  kind k;
  // Whether the encoder takes a new bit rate while it runs. The others are opened again, which
  // costs a key frame, and libx265 keeps some memory of every encoder it opened (about 100 KB at
  // 720p), so they are opened again only for a change of a quarter or more.
  bool liveRate264, liveRate265;
};

constexpr engine engines[] = {
    {"h264_vaapi", "hevc_vaapi", kind::vaapi, false, false},
    {"h264_nvenc", "hevc_nvenc", kind::nvenc, true, true},
    {"libx264", "libx265", kind::software, true, false},
};

// libx264 splits a frame into slices for at most this many threads: more slices cost bits and
// leave less of the machine to the rest of the session.
constexpr int maxThreads = 4;

int softwareThreads() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return std::clamp(CPU_COUNT(&cpus), 1, maxThreads);
}

// VELLMOR_SOFTWARE_HEVC=1 lets H.265 run in software, where no hardware encoder opens.
bool softwareHevcAllowed() {
  const char* v = std::getenv("VELLMOR_SOFTWARE_HEVC");
  return v != nullptr && std::string_view(v) == "1";
}

// A key frame at least every this many seconds of frames.
constexpr int keySeconds = 10;

// The rate is an average with a cap of the same rate over one second of frames. The cap bounds
// single frames on the wire, and libx264 takes a new rate while it runs only with one.
void setRate(AVCodecContext* ctx, int kbps) {
  ctx->bit_rate = static_cast<std::int64_t>(kbps) * 1000;
  ctx->rc_max_rate = ctx->bit_rate;
  ctx->rc_buffer_size = static_cast<int>(ctx->bit_rate);
}

// The VA-API device, opened once per process: a machine without one is asked only once.
AVBufferRef* vaapiDevice() {
  static std::once_flag once;
  static AVBufferRef* device = nullptr;
  std::call_once(once, [] {
    if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0) device = nullptr;
  });
  return device;
}

void quietLibraries() {
  // The libraries would write their notes and the failures of hardware probes to standard
  // error; the session logs what matters itself.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace

struct vlm_enc_impl {
  const engine* en = nullptr;
  int w = 0, h = 0, kbps = 0, fps = 0;
  int openKbps = 0;  // the rate the running encoder was opened with
  bool hevc = false;
  bool reopen = false;  // a new rate waits for the encoder to be opened again
  std::int64_t lastPts = -1;
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;  // the converted picture in system memory
  AVFrame* hw = nullptr;     // its upload, for VA-API
  AVPacket* pkt = nullptr;
  std::vector<std::uint8_t> params;  // the last parameter sets seen, with their start codes

  ~vlm_enc_impl() { closeCodec(); }

  void closeCodec() {
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_frame_free(&hw);
    av_packet_free(&pkt);
  }

  bool open(const engine& e);
};

namespace {

bool setOpt(AVCodecContext* ctx, const char* name, const char* value) {
  return av_opt_set(ctx->priv_data, name, value, 0) >= 0;
}

}  // namespace

bool vlm_enc_impl::open(const engine& e) {
  const char* name = hevc ? e.h265 : e.h264;
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (codec == nullptr) return false;
  AVBufferRef* device = nullptr;
  if (e.k == kind::vaapi && (device = vaapiDevice()) == nullptr) return false;

  ctx = avcodec_alloc_context3(codec);
  frame = av_frame_alloc();
  pkt = av_packet_alloc();
  if (ctx == nullptr || frame == nullptr || pkt == nullptr) return closeCodec(), false;
  ctx->width = w;
  ctx->height = h;
  ctx->time_base = AVRational{1, 1000};  // time stamps are milliseconds
  ctx->framerate = AVRational{fps, 1};
  setRate(ctx, kbps);
  ctx->gop_size = fps * keySeconds;
  ctx->max_b_frames = 0;
  ctx->profile = hevc ? FF_PROFILE_HEVC_MAIN : FF_PROFILE_H264_MAIN;
  ctx->color_primaries = AVCOL_PRI_BT709;
  ctx->color_trc = AVCOL_TRC_BT709;
  ctx->colorspace = AVCOL_SPC_BT709;
  ctx->color_range = AVCOL_RANGE_MPEG;
  // No global header: the parameter sets then travel in-band with every key frame.
  ctx->flags &= ~AV_CODEC_FLAG_GLOBAL_HEADER;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;

  switch (e.k) {
    case kind::software:
      // For libx264 these are slice threads; libx265 would take them as frames in flight, and
      // keeps its zero-latency single frame thread with its own worker pool.
      if (!hevc) ctx->thread_count = softwareThreads();
      setOpt(ctx, "preset", "ultrafast");
      setOpt(ctx, "tune", "zerolatency");
      setOpt(ctx, "forced-idr", "1");
      if (hevc) setOpt(ctx, "x265-params", "repeat-headers=1:log-level=error");
      break;
    case kind::nvenc:
      setOpt(ctx, "preset", "p1");
      setOpt(ctx, "tune", "ull");
      setOpt(ctx, "zerolatency", "1");
      setOpt(ctx, "delay", "0");
      setOpt(ctx, "forced-idr", "1");
      break;
    case kind::vaapi: {
      setOpt(ctx, "async_depth", "1");
      ctx->pix_fmt = AV_PIX_FMT_VAAPI;
      AVBufferRef* frames = av_hwframe_ctx_alloc(device);
      if (frames == nullptr) return closeCodec(), false;
      auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
      fc->format = AV_PIX_FMT_VAAPI;
      fc->sw_format = AV_PIX_FMT_NV12;
      fc->width = w;
      fc->height = h;
      fc->initial_pool_size = 4;
      if (av_hwframe_ctx_init(frames) < 0) {
        av_buffer_unref(&frames);
        return closeCodec(), false;
      }
      ctx->hw_frames_ctx = frames;  // the context takes this reference
      hw = av_frame_alloc();
      if (hw == nullptr) return closeCodec(), false;
      break;
    }
  }
  if (avcodec_open2(ctx, codec, nullptr) < 0) return closeCodec(), false;

  frame->format = e.k == kind::vaapi ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
  frame->width = w;
  frame->height = h;
  if (av_frame_get_buffer(frame, 0) < 0) return closeCodec(), false;
  en = &e;
  openKbps = kbps;
  reopen = false;
  return true;
}

namespace {

// The NAL unit types of parameter sets and access-unit delimiters.
bool isParamSet(bool hevc, std::uint8_t header) {
  if (hevc) {
    int t = (header >> 1) & 0x3f;
    return t == 32 || t == 33 || t == 34;  // VPS, SPS, PPS
  }
  int t = header & 0x1f;
  return t == 7 || t == 8;  // SPS, PPS
}

struct unitSpan {
  const std::uint8_t* p;
  std::size_t n;
};

// Splits an Annex B stream (three- or four-byte start codes) into its units, without the start
// codes and without the zero bytes that pad a unit before the next start code.
std::vector<unitSpan> splitUnits(const std::uint8_t* data, std::size_t size) {
  std::vector<unitSpan> units;
  std::size_t i = 0, start = SIZE_MAX;
  auto finish = [&](std::size_t end) {
    if (start == SIZE_MAX) return;
    while (end > start && data[end - 1] == 0) --end;
    if (end > start) units.push_back({data + start, end - start});
  };
  while (i + 2 < size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      finish(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  finish(size);
  return units;
}

bool append(vlm_enc* e, const std::uint8_t* p, std::size_t n) {
  if (e->len + n > e->cap) {
    std::size_t cap = e->cap == 0 ? 65536 : e->cap * 2;
    if (cap < e->len + n) cap = e->len + n;
    void* grown = std::realloc(e->out, cap);
    if (grown == nullptr) return false;
    e->out = static_cast<std::uint8_t*>(grown);
    e->cap = cap;
  }
  std::memcpy(e->out + e->len, p, n);
  e->len += n;
  return true;
}

constexpr std::uint8_t startCode[4] = {0, 0, 0, 1};

bool appendUnit(vlm_enc* e, const unitSpan& u) {
  return append(e, startCode, 4) && append(e, u.p, u.n);
}

// Appends one packet of the encoder: for a key frame its parameter sets first (or the last ones
// seen, for an encoder that sent them only once), then the frame's other units.
bool appendPacket(vlm_enc* e, const AVPacket* pkt) {
  vlm_enc_impl& s = *e->impl;
  std::vector<unitSpan> units = splitUnits(pkt->data, static_cast<std::size_t>(pkt->size));
  bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
  std::vector<std::uint8_t> params;
  for (const unitSpan& u : units) {
    if (!isParamSet(s.hevc, u.p[0])) continue;
    params.insert(params.end(), startCode, startCode + 4);
    params.insert(params.end(), u.p, u.p + u.n);
  }
  if (!params.empty()) s.params = std::move(params);
  if (key) {
    if (!s.params.empty() && !append(e, s.params.data(), s.params.size())) return false;
    e->key = 1;
  }
  for (const unitSpan& u : units) {
    if (key && isParamSet(s.hevc, u.p[0])) continue;
    if (!appendUnit(e, u)) return false;
  }
  return true;
}

bool encode(vlm_enc* e, const std::uint8_t* rgba, int stride, std::int64_t ms, bool forceKey) {
  vlm_enc_impl& s = *e->impl;
  if (s.reopen) {
    const engine* en = s.en;
    s.closeCodec();
    if (!s.open(*en)) {
      s.en = nullptr;  // every later frame fails too
      return false;
    }
  }
  AVFrame* f = s.frame;
  if (av_frame_make_writable(f) < 0) return false;
  if (f->format == AV_PIX_FMT_NV12) {
    vlm::rgbaToNV12(rgba, stride, s.w, s.h, f->data[0], f->linesize[0], f->data[1], f->linesize[1]);
  } else {
    vlm::rgbaToI420(rgba, stride, s.w, s.h, f->data[0], f->linesize[0], f->data[1], f->linesize[1],
                    f->data[2], f->linesize[2]);
  }
  // Encoders want strictly rising time stamps; two frames in one millisecond still get two.
  s.lastPts = ms > s.lastPts ? ms : s.lastPts + 1;
  f->pts = s.lastPts;
  f->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;

  AVFrame* in = f;
  if (s.hw != nullptr) {
    av_frame_unref(s.hw);
    if (av_hwframe_get_buffer(s.ctx->hw_frames_ctx, s.hw, 0) < 0) return false;
    if (av_hwframe_transfer_data(s.hw, f, 0) < 0) return false;
    s.hw->pts = f->pts;
    s.hw->pict_type = f->pict_type;
    in = s.hw;
  }
  int rc = avcodec_send_frame(s.ctx, in);
  if (s.hw != nullptr) av_frame_unref(s.hw);
  if (rc < 0) return false;
  while ((rc = avcodec_receive_packet(s.ctx, s.pkt)) == 0) {
    bool ok = appendPacket(e, s.pkt);
    av_packet_unref(s.pkt);
    if (!ok) return false;
  }
  return rc == AVERROR(EAGAIN) || rc == AVERROR_EOF;
}

}  // namespace

extern "C" {

vlm_enc* vlm_enc_new(int w, int h, int kbps, int fps, int hevc) {
  if (w <= 0 || h <= 0 || w % 2 != 0 || h % 2 != 0 || kbps <= 0 || fps <= 0) return nullptr;
  quietLibraries();
  auto* e = static_cast<vlm_enc*>(std::calloc(1, sizeof(vlm_enc)));
  if (e == nullptr) return nullptr;
  e->hevc = hevc != 0;
  e->impl = new (std::nothrow) vlm_enc_impl;
  if (e->impl == nullptr) return vlm_enc_free(e), nullptr;
  vlm_enc_impl& s = *e->impl;
  s.w = w;
  s.h = h;
  s.kbps = kbps;
  s.fps = fps;
  s.hevc = e->hevc != 0;
  for (const engine& en : engines) {
    // H.265 comes from a hardware encoder only: in software it costs more of the machine than the
    // session can spare. Tests and benchmarks may allow it.
    if (s.hevc && en.k == kind::software && !softwareHevcAllowed()) continue;
    if (!s.open(en)) continue;
    std::snprintf(e->engine, sizeof e->engine, "%s", hevc ? en.h265 : en.h264);
    return e;
  }
  vlm_enc_free(e);
  return nullptr;
}

int vlm_enc_frame(vlm_enc* e, const uint8_t* rgba, int w, int h, int stride, int64_t ms, int force_key) {
  if (e == nullptr) return 1;
  e->len = 0;
  e->key = 0;
  e->failed = 0;
  vlm_enc_impl& s = *e->impl;
  if (rgba == nullptr || w != s.w || h != s.h || stride < w * 4 || s.en == nullptr ||
      !encode(e, rgba, stride, ms, force_key != 0)) {
    e->failed = 1;
    e->len = 0;
    e->key = 0;
  }
  return e->failed;
}

void vlm_enc_rate(vlm_enc* e, int kbps) {
  if (e == nullptr || kbps <= 0 || e->impl->kbps == kbps) return;
  vlm_enc_impl& s = *e->impl;
  s.kbps = kbps;
  if (s.ctx == nullptr || s.en == nullptr) return;
  if (s.hevc ? s.en->liveRate265 : s.en->liveRate264) {
    setRate(s.ctx, kbps);  // taken at the next frame
  } else {
    s.reopen = std::abs(kbps - s.openKbps) * 4 >= s.openKbps;
  }
}

void vlm_enc_free(vlm_enc* e) {
  if (e == nullptr) return;
  delete e->impl;
  std::free(e->out);
  std::free(e);
}

}  // extern "C"
