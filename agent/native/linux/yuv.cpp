#include "agent/native/linux/yuv.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vlm {
namespace {

// BT.709 limited-range coefficients scaled by 128, small enough for signed bytes so that the
// vector path multiplies bytes directly. Each chroma row sums to 0, so grey stays at 128.
constexpr int yR = 23, yG = 79, yB = 8;
constexpr int uR = -13, uG = -43, uB = 56;
constexpr int vR = 56, vG = -51, vB = -5;

// Pixels [from, w) of a pair of rows into two luma rows and w/2 chroma samples, `step` bytes apart
// in their plane (1 planar, 2 interleaved). Chroma: the two rows averaged, then each pixel's value,
// then the sum of two pixels, the same steps as the vector path.
template <int step>
void rowPairScalar(const std::uint8_t* top, const std::uint8_t* bottom, int from, int w, std::uint8_t* y0,
                   std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
  for (int x = from; x < w; ++x) {
    const std::uint8_t* p = top + 4 * x;
    const std::uint8_t* q = bottom + 4 * x;
    y0[x] = static_cast<std::uint8_t>(((yR * p[0] + yG * p[1] + yB * p[2] + 64) >> 7) + 16);
    y1[x] = static_cast<std::uint8_t>(((yR * q[0] + yG * q[1] + yB * q[2] + 64) >> 7) + 16);
  }
  for (int x = from / 2; x < w / 2; ++x) {
    int su = 0, sv = 0;
    for (int k = 0; k < 2; ++k) {
      const std::uint8_t* p = top + 8 * x + 4 * k;
      const std::uint8_t* q = bottom + 8 * x + 4 * k;
      int r = (p[0] + q[0] + 1) >> 1, g = (p[1] + q[1] + 1) >> 1, b = (p[2] + q[2] + 1) >> 1;
      su += uR * r + uG * g + uB * b;
      sv += vR * r + vG * g + vB * b;
    }
    u[step * x] = static_cast<std::uint8_t>(((su + 128) >> 8) + 128);
    v[step * x] = static_cast<std::uint8_t>(((sv + 128) >> 8) + 128);
  }
}

#if defined(__x86_64__)

#define VLM_SSSE3 __attribute__((target("ssse3")))

// Sixteen luma samples from sixteen pixels (four vectors).
VLM_SSSE3 __m128i luma16(const __m128i* px) {
  const __m128i k = _mm_setr_epi8(yR, yG, yB, 0, yR, yG, yB, 0, yR, yG, yB, 0, yR, yG, yB, 0);
  const __m128i round = _mm_set1_epi16(64), offset = _mm_set1_epi16(16);
  __m128i lo = _mm_hadd_epi16(_mm_maddubs_epi16(_mm_loadu_si128(px), k),
                              _mm_maddubs_epi16(_mm_loadu_si128(px + 1), k));
  __m128i hi = _mm_hadd_epi16(_mm_maddubs_epi16(_mm_loadu_si128(px + 2), k),
                              _mm_maddubs_epi16(_mm_loadu_si128(px + 3), k));
  lo = _mm_add_epi16(_mm_srli_epi16(_mm_add_epi16(lo, round), 7), offset);
  hi = _mm_add_epi16(_mm_srli_epi16(_mm_add_epi16(hi, round), 7), offset);
  return _mm_packus_epi16(lo, hi);
}

// Eight chroma samples of one plane (as 16-bit values) from four vectors of row-averaged pixels.
VLM_SSSE3 __m128i chroma8(const __m128i* avg, __m128i k) {
  __m128i a = _mm_hadd_epi16(_mm_maddubs_epi16(avg[0], k), _mm_maddubs_epi16(avg[1], k));
  __m128i b = _mm_hadd_epi16(_mm_maddubs_epi16(avg[2], k), _mm_maddubs_epi16(avg[3], k));
  __m128i pairs = _mm_hadd_epi16(a, b);
  return _mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(pairs, _mm_set1_epi16(128)), 8), _mm_set1_epi16(128));
}

// 16 pixels at a time with SSSE3's byte multiply-add; returns how many pixels it did.
template <int step>
VLM_SSSE3 int rowPairVector(const std::uint8_t* top, const std::uint8_t* bottom, int w, std::uint8_t* y0,
                            std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
  const __m128i ku = _mm_setr_epi8(uR, uG, uB, 0, uR, uG, uB, 0, uR, uG, uB, 0, uR, uG, uB, 0);
  const __m128i kv = _mm_setr_epi8(vR, vG, vB, 0, vR, vG, vB, 0, vR, vG, vB, 0, vR, vG, vB, 0);
  int x = 0;
  for (; x + 16 <= w; x += 16) {
    const auto* p = reinterpret_cast<const __m128i*>(top + 4 * x);
    const auto* q = reinterpret_cast<const __m128i*>(bottom + 4 * x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), luma16(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), luma16(q));
    __m128i avg[4];
    for (int k = 0; k < 4; ++k) avg[k] = _mm_avg_epu8(_mm_loadu_si128(p + k), _mm_loadu_si128(q + k));
    __m128i us = chroma8(avg, ku), vs = chroma8(avg, kv);
    if constexpr (step == 1) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), _mm_packus_epi16(us, us));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_packus_epi16(vs, vs));
    } else {
      // Interleaved: u is the plane's start and v = u + 1.
      __m128i uv = _mm_or_si128(us, _mm_slli_epi16(vs, 8));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x), uv);
    }
  }
  return x;
}

#undef VLM_SSSE3

bool haveVector() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}

#endif

template <int step>
void rowPair(const std::uint8_t* top, const std::uint8_t* bottom, int w, std::uint8_t* y0, std::uint8_t* y1,
             std::uint8_t* u, std::uint8_t* v) {
  int done = 0;
#if defined(__x86_64__)
  if (haveVector()) done = rowPairVector<step>(top, bottom, w, y0, y1, u, v);
#endif
  rowPairScalar<step>(top, bottom, done, w, y0, y1, u, v);
}

}  // namespace

void rgbaToI420(const std::uint8_t* rgba, int stride, int w, int h, std::uint8_t* y, int yStride,
                std::uint8_t* u, int uStride, std::uint8_t* v, int vStride) {
  for (int row = 0; row + 1 < h; row += 2) {
    const std::uint8_t* top = rgba + static_cast<long>(row) * stride;
    rowPair<1>(top, top + stride, w, y + static_cast<long>(row) * yStride,
               y + static_cast<long>(row + 1) * yStride, u + static_cast<long>(row / 2) * uStride,
               v + static_cast<long>(row / 2) * vStride);
  }
}

void rgbaToNV12(const std::uint8_t* rgba, int stride, int w, int h, std::uint8_t* y, int yStride,
                std::uint8_t* uv, int uvStride) {
  for (int row = 0; row + 1 < h; row += 2) {
    const std::uint8_t* top = rgba + static_cast<long>(row) * stride;
    std::uint8_t* c = uv + static_cast<long>(row / 2) * uvStride;
    rowPair<2>(top, top + stride, w, y + static_cast<long>(row) * yStride,
               y + static_cast<long>(row + 1) * yStride, c, c + 1);
  }
}

}  // namespace vlm
