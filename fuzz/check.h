// What every fuzz target shares: the input as text, and a check that stays on in release builds
// (assert does not) and ends the run so that libFuzzer keeps the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vlm::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace vlm::fuzz

#define FUZZ_CHECK(cond) ((cond) ? void() : ::vlm::fuzz::failed(#cond, __FILE__, __LINE__))
