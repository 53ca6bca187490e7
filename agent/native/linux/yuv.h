// RGBA pictures into the 4:2:0 layouts that video encoders take: BT.709 colours, limited range
// (Y 16-235, U and V 16-240), each chroma sample the average of a 2 x 2 block.
#pragma once

#include <cstdint>

namespace vlm {

// Converts the top-left w x h pixels (w and h even) of `rgba` (`stride` bytes per row). Planar
// I420: y, u and v with their own strides.
void rgbaToI420(const std::uint8_t* rgba, int stride, int w, int h, std::uint8_t* y, int yStride,
                std::uint8_t* u, int uStride, std::uint8_t* v, int vStride);
// NV12: y, then one plane of interleaved U and V samples.
void rgbaToNV12(const std::uint8_t* rgba, int stride, int w, int h, std::uint8_t* y, int yStride,
                std::uint8_t* uv, int uvStride);

}  // namespace vlm
