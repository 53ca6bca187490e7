#include "agent/native/linux/yuv.h"

namespace vlm {
namespace {

// BT.709 limited-range coefficients, scaled by 256. Each chroma row sums to 0, so grey stays 128.
constexpr int yR = 47, yG = 157, yB = 16;
constexpr int uR = -26, uG = -86, uB = 112;
constexpr int vR = 112, vG = -102, vB = -10;

// One pair of picture rows into two luma rows and one row of chroma, `step` bytes between the
// chroma samples of one plane (1 for planar, 2 for interleaved). Written as plain loops over
// arrays so that the compiler vectorises them.
template <int step>
void rowPair(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom, int w,
             std::uint8_t* __restrict y0, std::uint8_t* __restrict y1, std::uint8_t* __restrict u,
             std::uint8_t* __restrict v) {
  for (int x = 0; x < w; ++x) {
    const std::uint8_t* p = top + 4 * x;
    const std::uint8_t* q = bottom + 4 * x;
    y0[x] = static_cast<std::uint8_t>(((yR * p[0] + yG * p[1] + yB * p[2] + 128) >> 8) + 16);
    y1[x] = static_cast<std::uint8_t>(((yR * q[0] + yG * q[1] + yB * q[2] + 128) >> 8) + 16);
  }
  for (int x = 0; x < w / 2; ++x) {
    const std::uint8_t* p = top + 8 * x;
    const std::uint8_t* q = bottom + 8 * x;
    // Sums of four samples: the averaging's /4 folds into the final shift.
    int r = p[0] + p[4] + q[0] + q[4];
    int g = p[1] + p[5] + q[1] + q[5];
    int b = p[2] + p[6] + q[2] + q[6];
    u[step * x] = static_cast<std::uint8_t>(((uR * r + uG * g + uB * b + 512) >> 10) + 128);
    v[step * x] = static_cast<std::uint8_t>(((vR * r + vG * g + vB * b + 512) >> 10) + 128);
  }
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
