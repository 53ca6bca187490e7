// The voice codec of the session's sound and calls: 4-bit IMA ADPCM over signed 16-bit mono samples
// at 16,000 a second. Every frame starts with the coder's state (predictor, step index), so each
// one decodes on its own: a lost frame costs its 20 ms and nothing after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vlm {

namespace adpcmLimits {
inline constexpr std::size_t header = 3;          // bytes: predictor (16-bit LE), step index
inline constexpr std::size_t minFrame = header + 1;   // bytes: at least one data byte
inline constexpr std::size_t maxFrame = header + 4096;
inline constexpr int maxIndex = 88;
}  // namespace adpcmLimits

// The coder's state; one state serves one stream for its whole life.
struct adpcm {
  std::int32_t predictor = 0;  // -32768 ... 32767
  std::int32_t index = 0;      // 0 ... 88, a place in the step table
};

// Encodes one sample into a 4-bit code (bit 3 the sign, bits 2-0 whole, half and quarter steps).
std::uint8_t encodeSample(adpcm& state, std::int16_t sample);
// Decodes one 4-bit code into a sample.
std::int16_t decodeSample(adpcm& state, std::uint8_t code);

// Appends one frame to `out`: the header from `state` as it stands, then two codes per byte, the
// earlier sample in the low 4 bits. An odd last sample is left out and leaves the state as it was.
void encodeFrame(adpcm& state, std::string& out, std::span<const std::int16_t> samples);
// The samples of one frame, decoded from the state in its own header; none for a frame of fewer
// than 4 or more than 4,099 bytes, or whose step index is above 88.
std::optional<std::vector<std::int16_t>> decodeFrame(std::string_view frame);

}  // namespace vlm
