// Row kernels of the tile path (packing RGBA into RGB, finding runs of one colour, finding where
// two rows differ), each in a
// plain form and in SSSE3 and AVX2 forms. The processor's best form is chosen once at start; every
// form gives exactly the same bytes, which the tests check by forcing each in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vlm::pixelRows {

enum class path { scalar, ssse3, avx2 };

// The fastest form this processor runs.
path best();
// The form in use: best() unless use() chose another.
path current();
// Chooses a form (a test compares them); one the processor cannot run falls back to best().
void use(path p);
std::string_view name(path p);

// `n` RGBA pixels as 3n bytes of red, green, blue.
void packRGB(const std::uint8_t* rgba, std::size_t n, std::uint8_t* rgb);
// How many of the `n` RGBA pixels from `rgba` on have the colour `c` (0xBBGGRR: the first three
// bytes of a pixel as a little-endian word), alpha ignored, before the first that has not.
std::size_t sameRun(const std::uint8_t* rgba, std::size_t n, std::uint32_t c);
// The index of the first of the `n` bytes where `a` and `b` differ; n when they are equal.
std::size_t firstDiff(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
// One past the index of the last byte where `a` and `b` differ, looking from the end; 0 when they
// are equal.
std::size_t lastDiff(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

}  // namespace vlm::pixelRows
