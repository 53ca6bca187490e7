#include "agent/services/adpcm.h"

#include <algorithm>
#include <array>

namespace vlm {

namespace {

// The standard IMA ADPCM step sizes and index adjustments.
constexpr std::array<std::int32_t, 89> stepTable = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
static_assert(stepTable[88] == 32767, "the step table has all 89 entries");
constexpr std::array<std::int32_t, 16> indexTable = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

constexpr std::uint8_t signBit = 8;

void advance(adpcm& s, std::uint8_t code, std::int32_t delta) {
  s.predictor = std::clamp(code & signBit ? s.predictor - delta : s.predictor + delta, -32768, 32767);
  s.index = std::clamp(s.index + indexTable[code & 15], 0, adpcmLimits::maxIndex);
}

}  // namespace

std::uint8_t encodeSample(adpcm& s, std::int16_t sample) {
  const std::int32_t step = stepTable[static_cast<std::size_t>(s.index)];
  std::int32_t diff = sample - s.predictor;
  std::uint8_t code = diff < 0 ? signBit : 0;
  std::int32_t d = diff < 0 ? -diff : diff;
  std::int32_t delta = step >> 3;
  if (d >= step) {
    code |= 4;
    delta += step;
    d -= step;
  }
  if (d >= step >> 1) {
    code |= 2;
    delta += step >> 1;
    d -= step >> 1;
  }
  if (d >= step >> 2) {
    code |= 1;
    delta += step >> 2;
  }
  advance(s, code, delta);
  return code;
}

std::int16_t decodeSample(adpcm& s, std::uint8_t code) {
  code &= 15;
  const std::int32_t step = stepTable[static_cast<std::size_t>(s.index)];
  std::int32_t delta = step >> 3;
  if (code & 4) delta += step;
  if (code & 2) delta += step >> 1;
  if (code & 1) delta += step >> 2;
  advance(s, code, delta);
  return static_cast<std::int16_t>(s.predictor);
}

void encodeFrame(adpcm& s, std::string& out, std::span<const std::int16_t> samples) {
  const std::size_t pairs = samples.size() / 2;
  out.reserve(out.size() + adpcmLimits::header + pairs);
  const auto p = static_cast<std::uint16_t>(static_cast<std::int16_t>(s.predictor));
  out += static_cast<char>(p & 0xff);
  out += static_cast<char>(p >> 8);
  out += static_cast<char>(s.index);
  for (std::size_t i = 0; i < pairs; i++) {
    std::uint8_t first = encodeSample(s, samples[2 * i]);
    std::uint8_t second = encodeSample(s, samples[2 * i + 1]);
    out += static_cast<char>(first | (second << 4));
  }
}

std::optional<std::vector<std::int16_t>> decodeFrame(std::string_view frame) {
  if (frame.size() < adpcmLimits::minFrame || frame.size() > adpcmLimits::maxFrame) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(frame[i]); };
  if (byte(2) > adpcmLimits::maxIndex) return std::nullopt;
  adpcm s;
  s.predictor = static_cast<std::int16_t>(static_cast<std::uint16_t>(byte(0) | (byte(1) << 8)));
  s.index = byte(2);
  std::vector<std::int16_t> out;
  out.reserve((frame.size() - adpcmLimits::header) * 2);
  for (std::size_t i = adpcmLimits::header; i < frame.size(); i++) {
    out.push_back(decodeSample(s, byte(i) & 15));
    out.push_back(decodeSample(s, byte(i) >> 4));
  }
  return out;
}

}  // namespace vlm
