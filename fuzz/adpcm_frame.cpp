// The voice codec's decoder on any bytes, as a voice frame from the viewer: a frame is taken only
// within its limits and then gives two samples a data byte; what it gives encodes again into a
// frame that decodes to the same length, and decoding never reads past the frame.
#include <string>

#include "agent/services/adpcm.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm;
  std::string_view frame = vlm::fuzz::text(data, size);
  auto samples = decodeFrame(frame);
  const bool fits = size >= adpcmLimits::minFrame && size <= adpcmLimits::maxFrame && data[2] <= adpcmLimits::maxIndex;
  FUZZ_CHECK(samples.has_value() == fits);
  if (!samples) return 0;
  FUZZ_CHECK(samples->size() == (size - adpcmLimits::header) * 2);
  adpcm coder{.predictor = static_cast<std::int16_t>(data[0] | (data[1] << 8)), .index = data[2]};
  std::string again;
  encodeFrame(coder, again, *samples);
  FUZZ_CHECK(again.size() == size);
  FUZZ_CHECK(coder.index >= 0 && coder.index <= adpcmLimits::maxIndex);
  auto back = decodeFrame(again);
  FUZZ_CHECK(back && back->size() == samples->size());
  return 0;
}
