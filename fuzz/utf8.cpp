// The UTF-8 decoder and the text helpers around it: every sequence the decoder takes is the
// shortest encoding of a scalar value, every scalar value's encoding is taken, a cut of valid text
// leaves two valid halves, and quoting any bytes gives one line of valid UTF-8 without control
// characters.
#include <string>

#include "agent/lib/text.h"
#include "fuzz/check.h"

namespace {

// Reference encoder to hold the decoder against. It does not reject surrogates or values above
// 0x10FFFF, so callers test scalar() first. 0x20AC takes the three-byte branch and gives E2 82 AC.
std::string encode(std::uint32_t cp) {
  std::string out;
  auto put = [&](std::uint32_t b) { out.push_back(static_cast<char>(b)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | cp >> 6), put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | cp >> 12), put(0x80 | (cp >> 6 & 0x3F)), put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | cp >> 18), put(0x80 | (cp >> 12 & 0x3F)), put(0x80 | (cp >> 6 & 0x3F)), put(0x80 | (cp & 0x3F));
  }
  return out;
}

bool scalar(std::uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = vlm::fuzz::text(data, size);
  std::uint32_t cp0 = 0;

  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint32_t cp = 0xFFFFFFFF;
    std::size_t n = vlm::decodeUtf8(in, i, cp);
    FUZZ_CHECK(n <= 4 && i + n <= in.size());
    if (n > 0) FUZZ_CHECK(scalar(cp) && encode(cp) == in.substr(i, n));
  }
  for (std::size_t i = 0; i + 3 < in.size(); i += 4) {
    std::uint32_t want = (static_cast<std::uint32_t>(data[i]) << 24 | data[i + 1] << 16 | data[i + 2] << 8 | data[i + 3]) %
                         0x110000;
    if (!scalar(want)) continue;
    std::string bytes = encode(want);
    std::uint32_t cp = 0;
    FUZZ_CHECK(vlm::decodeUtf8(bytes, 0, cp) == bytes.size() && cp == want);
  }

  std::string q = vlm::quote(in);
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  for (char c : q) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  FUZZ_CHECK(vlm::validUtf8(q));
  if (vlm::validUtf8(in) && in.find_first_of("\"\\") == std::string_view::npos) {
    bool plain = true;
    for (char c : in) plain = plain && static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
    if (plain) FUZZ_CHECK(q.substr(1, q.size() - 2) == in);
  }

  // validUtf8 agrees with the decoder, and a cut never leaves a piece of a character behind.
  bool valid = true;
  for (std::size_t i = 0, n = 0; i < in.size() && valid; i += n) valid = (n = vlm::decodeUtf8(in, i, cp0)) != 0;
  FUZZ_CHECK(vlm::validUtf8(in) == valid);
  for (std::size_t max : {std::size_t{0}, std::size_t{1}, in.size() / 2, in.size() > 0 ? in.size() - 1 : 0, in.size()}) {
    std::size_t cut = vlm::utf8Prefix(in, max);
    FUZZ_CHECK(cut <= max && cut <= in.size() && (cut == in.size() || max - cut <= 3));
    if (valid) FUZZ_CHECK(vlm::validUtf8(in.substr(0, cut)) && vlm::validUtf8(in.substr(cut)));
  }

  std::string_view trimmed = vlm::trimSpace(in);
  FUZZ_CHECK(trimmed.empty() || in.find(trimmed) != std::string_view::npos);
  if (!trimmed.empty()) {
    for (char c : {trimmed.front(), trimmed.back()})
      FUZZ_CHECK(std::string_view(" \t\r\n\v\f").find(c) == std::string_view::npos);
  }
  FUZZ_CHECK(vlm::toUpper(in).size() == in.size() && vlm::toLower(vlm::toUpper(in)) == vlm::toLower(in));

  char sep = in.empty() ? ',' : in[0];
  std::string joined;
  auto parts = vlm::split(in, sep);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) joined.push_back(sep);
    joined.append(parts[k]);
  }
  FUZZ_CHECK(joined == in);
  std::string_view base = vlm::baseName(in);
  FUZZ_CHECK(base == "/" || base.find('/') == std::string_view::npos);
  return 0;
}
