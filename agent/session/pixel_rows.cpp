#include "agent/session/pixel_rows.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VLM_X86 1
#endif

namespace vlm::pixelRows {

namespace {

void packScalar(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i, in += 4, out += 3) out[0] = in[0], out[1] = in[1], out[2] = in[2];
}

std::uint32_t rgbAt(const std::uint8_t* px) {
  std::uint32_t v;
  std::memcpy(&v, px, 4);
  return v & 0xFFFFFF;
}

std::size_t runScalar(const std::uint8_t* px, std::size_t n, std::uint32_t c) {
  std::size_t i = 0;
  while (i < n && rgbAt(px + 4 * i) == c) ++i;
  return i;
}

std::size_t firstScalar(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

std::size_t lastScalar(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  while (n > 0 && a[n - 1] == b[n - 1]) --n;
  return n;
}

#ifdef VLM_X86

// The bits of a 16- or 32-byte compare mask where the bytes differ.
inline unsigned differing16(__m128i a, __m128i b) { return ~unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) & 0xFFFF; }

inline __m128i at(const std::uint8_t* p, std::size_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)); }

__attribute__((target("ssse3"))) std::size_t firstSSSE3(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t i = 0;
  // Most rows are equal: 64 bytes a step with one test, the place found only after a difference.
  for (; i + 64 <= n; i += 64) {
    __m128i x = _mm_or_si128(_mm_or_si128(_mm_xor_si128(at(a, i), at(b, i)), _mm_xor_si128(at(a, i + 16), at(b, i + 16))),
                             _mm_or_si128(_mm_xor_si128(at(a, i + 32), at(b, i + 32)), _mm_xor_si128(at(a, i + 48), at(b, i + 48))));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())) != 0xFFFF) break;
  }
  for (; i + 16 <= n; i += 16)
    if (unsigned d = differing16(at(a, i), at(b, i))) return i + std::size_t(__builtin_ctz(d));
  return i + firstScalar(a + i, b + i, n - i);
}

__attribute__((target("ssse3"))) std::size_t lastSSSE3(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  for (; n >= 16; n -= 16) {
    unsigned d = differing16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + n - 16)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + n - 16)));
    if (d) return n - 16 + std::size_t(32 - __builtin_clz(d));
  }
  return lastScalar(a, b, n);
}

__attribute__((target("avx2"))) inline __m256i at32(const std::uint8_t* p, std::size_t i) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
}

__attribute__((target("avx2"))) std::size_t firstAVX2(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    __m256i x = _mm256_or_si256(
        _mm256_or_si256(_mm256_xor_si256(at32(a, i), at32(b, i)), _mm256_xor_si256(at32(a, i + 32), at32(b, i + 32))),
        _mm256_or_si256(_mm256_xor_si256(at32(a, i + 64), at32(b, i + 64)), _mm256_xor_si256(at32(a, i + 96), at32(b, i + 96))));
    if (!_mm256_testz_si256(x, x)) break;
  }
  for (; i + 32 <= n; i += 32) {
    unsigned d = ~unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(at32(a, i), at32(b, i))));
    if (d) {
      _mm256_zeroupper();
      return i + std::size_t(__builtin_ctz(d));
    }
  }
  _mm256_zeroupper();
  return i + firstScalar(a + i, b + i, n - i);
}

__attribute__((target("avx2"))) std::size_t lastAVX2(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  for (; n >= 32; n -= 32) {
    unsigned d = ~unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + n - 32)),
                                                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + n - 32)))));
    if (d) {
      _mm256_zeroupper();
      return n - 32 + std::size_t(32 - __builtin_clz(d));
    }
  }
  _mm256_zeroupper();
  return lastScalar(a, b, n);
}

__attribute__((target("ssse3"))) void packSSSE3(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  const __m128i order = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  std::size_t i = 0;
  // Each step stores 16 bytes of which 12 are its own: it stops while the last 4 still fall inside.
  for (; i + 6 <= n; i += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i), _mm_shuffle_epi8(v, order));
  }
  packScalar(in + 4 * i, n - i, out + 3 * i);
}

__attribute__((target("avx2"))) void packAVX2(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  const __m256i order = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                         0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  // The two lanes' 12 bytes side by side: dwords 0-2 of lane 0, then 4-6 of lane 1.
  const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t i = 0;
  // 24 bytes of each 32-byte store are this step's.
  for (; i + 11 <= n; i += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * i));
    v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, order), gather);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * i), v);
  }
  // Clean upper halves before the SSE code of the tail, which would otherwise pay for them.
  _mm256_zeroupper();
  packSSSE3(in + 4 * i, n - i, out + 3 * i);
}

__attribute__((target("ssse3"))) std::size_t runSSSE3(const std::uint8_t* px, std::size_t n, std::uint32_t c) {
  const __m128i mask = _mm_set1_epi32(0xFFFFFF), want = _mm_set1_epi32(static_cast<int>(c));
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 4 * i)), mask);
    int same = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, want)));
    if (same != 0xF) return i + static_cast<std::size_t>(__builtin_ctz(~same));
  }
  return i + runScalar(px + 4 * i, n - i, c);
}

__attribute__((target("avx2"))) std::size_t runAVX2(const std::uint8_t* px, std::size_t n, std::uint32_t c) {
  const __m256i mask = _mm256_set1_epi32(0xFFFFFF), want = _mm256_set1_epi32(static_cast<int>(c));
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i v = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(px + 4 * i)), mask);
    int same = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(v, want)));
    if (same != 0xFF) return i + static_cast<std::size_t>(__builtin_ctz(~same));
  }
  return i + runScalar(px + 4 * i, n - i, c);
}

path detect() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return path::avx2;
  if (__builtin_cpu_supports("ssse3")) return path::ssse3;
  return path::scalar;
}

#else

path detect() { return path::scalar; }

#endif

const path bestPath = detect();
std::atomic<path> chosen{bestPath};

}  // namespace

path best() { return bestPath; }

path current() { return chosen.load(std::memory_order_relaxed); }

void use(path p) { chosen.store(p <= bestPath ? p : bestPath, std::memory_order_relaxed); }

std::string_view name(path p) {
  switch (p) {
    case path::avx2:
      return "avx2";
    case path::ssse3:
      return "ssse3";
    case path::scalar:
      break;
  }
  return "scalar";
}

void packRGB(const std::uint8_t* rgba, std::size_t n, std::uint8_t* rgb) {
  switch (current()) {
#ifdef VLM_X86
    case path::avx2:
      return packAVX2(rgba, n, rgb);
    case path::ssse3:
      return packSSSE3(rgba, n, rgb);
#endif
    default:
      return packScalar(rgba, n, rgb);
  }
}

std::size_t sameRun(const std::uint8_t* rgba, std::size_t n, std::uint32_t c) {
  switch (current()) {
#ifdef VLM_X86
    case path::avx2:
      return runAVX2(rgba, n, c);
    case path::ssse3:
      return runSSSE3(rgba, n, c);
#endif
    default:
      return runScalar(rgba, n, c);
  }
}

std::size_t firstDiff(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  switch (current()) {
#ifdef VLM_X86
    case path::avx2:
      return firstAVX2(a, b, n);
    case path::ssse3:
      return firstSSSE3(a, b, n);
#endif
    default:
      return firstScalar(a, b, n);
  }
}

std::size_t lastDiff(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  switch (current()) {
#ifdef VLM_X86
    case path::avx2:
      return lastAVX2(a, b, n);
    case path::ssse3:
      return lastSSSE3(a, b, n);
#endif
    default:
      return lastScalar(a, b, n);
  }
}

}  // namespace vlm::pixelRows
