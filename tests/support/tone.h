// Tones for the sound tests: a sine of a given frequency, and how much of a signal's power lies at a
// frequency (Goertzel), so that a test can tell which tone came through a codec, a sound server or
// a session.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace vlm::testing {

// `n` samples of a sine at `hz`, `amplitude` at its peak, from `phase` samples in.
inline std::vector<std::int16_t> tone(double hz, int rate, std::size_t n, double amplitude = 12'000, std::size_t phase = 0) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; i++)
    out[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i + phase) / rate)));
  return out;
}

// The mean power of the signal's component at `hz`, as a share of its whole mean power (0 for
// silence): near 1 for a pure tone at `hz`, near 0 when that tone is absent.
inline double toneShare(const std::vector<std::int16_t>& s, int rate, double hz) {
  if (s.empty()) return 0;
  const double w = 2 * std::numbers::pi * hz / rate, k = 2 * std::cos(w);
  double s1 = 0, s2 = 0, total = 0;
  for (std::int16_t v : s) {
    double s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
    total += static_cast<double>(v) * v;
  }
  if (total == 0) return 0;
  const double n = static_cast<double>(s.size());
  const double power = (s1 * s1 + s2 * s2 - k * s1 * s2) * 2 / (n * n);  // of the sine at hz
  return power / (total / n);
}

// The mean power of the signal.
inline double meanPower(const std::vector<std::int16_t>& s) {
  double total = 0;
  for (std::int16_t v : s) total += static_cast<double>(v) * v;
  return s.empty() ? 0 : total / static_cast<double>(s.size());
}

// Signal-to-noise ratio in dB of `got` against `want` (same length).
inline double snrDb(const std::vector<std::int16_t>& want, const std::vector<std::int16_t>& got) {
  double signal = 0, noise = 0;
  for (std::size_t i = 0; i < want.size() && i < got.size(); i++) {
    signal += static_cast<double>(want[i]) * want[i];
    double d = static_cast<double>(want[i]) - got[i];
    noise += d * d;
  }
  return 10 * std::log10(signal / std::max(noise, 1e-9));
}

}  // namespace vlm::testing
