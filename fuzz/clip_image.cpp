// Pictures that other programs offer on the clipboard as BMP or JPEG: any bytes give a PNG that
// decodes to a picture of the size it claims, or nothing, and never a read outside the input.
#include <spng.h>

#include <memory>
#include <optional>
#include <string>

#include "agent/native/linux/clip_image.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = vlm::fuzz::text(data, size);
  for (auto convert : {vlm::x11::pngFromBmp, vlm::x11::pngFromJpeg}) {
    std::optional<std::string> png = convert(in);
    if (!png) continue;
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    spng_set_png_buffer(ctx.get(), png->data(), png->size());
    spng_ihdr ihdr{};
    std::size_t bytes = 0;
    FUZZ_CHECK(spng_get_ihdr(ctx.get(), &ihdr) == 0 && spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &bytes) == 0);
    FUZZ_CHECK(bytes == std::size_t{ihdr.width} * ihdr.height * 4 && bytes / 4 <= vlm::x11::clipImageMaxPixels);
  }
  return 0;
}
