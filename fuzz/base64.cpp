// Base64 of signed jobs and clipboard pictures: any input decodes or is refused; any bytes encode
// as the reference does and decode back to themselves, also with line breaks; a decoded text
// re-encodes and decodes to the same bytes.
#include <optional>
#include <string>

#include "agent/lib/crypto.h"
#include "fuzz/check.h"

namespace {

// The reference encoder: standard alphabet, padded.
std::string encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 3; ++i)
      group = group << 8 | (i < n ? static_cast<unsigned char>(bytes[at + i]) : 0u);
    for (std::size_t i = 0; i < 4; ++i)
      out.push_back(i <= n ? alphabet[group >> (18 - 6 * i) & 0x3f] : '=');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = vlm::fuzz::text(data, size);

  std::string encoded = encode(in);
  FUZZ_CHECK(vlm::base64Encode(in) == encoded);
  auto back = vlm::base64Decode(encoded);
  FUZZ_CHECK(back && *back == in);

  std::string wrapped;
  for (std::size_t at = 0; at < encoded.size(); at += 76) wrapped += encoded.substr(at, 76) + "\r\n";
  back = vlm::base64Decode(wrapped);
  FUZZ_CHECK(back && *back == in);

  if (auto decoded = vlm::base64Decode(in)) {
    std::size_t chars = 0, pad = 0;
    for (char c : in) {
      if (c != '\r' && c != '\n') ++chars;
      if (c == '=') ++pad;
    }
    FUZZ_CHECK(chars % 4 == 0 && decoded->size() == chars / 4 * 3 - pad);
    auto again = vlm::base64Decode(encode(*decoded));
    FUZZ_CHECK(again && *again == *decoded);
  }
  return 0;
}
