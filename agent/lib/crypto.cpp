#include "agent/lib/crypto.h"

#include <openssl/evp.h>

#include <array>

namespace vlm {

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Writes the high four bits of each byte first, so 0xaf becomes "af".
std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0xf]);
  }
  return out;
}

}  // namespace

// Skips line breaks, then requires whole groups of four; other characters outside the alphabet,
// spaces included, give nullopt. Empty text decodes to an empty string. "TQ==" has values 19 and
// 16 and two pads, so only the top byte of the group is kept: 19 * 4 + 1 = 77, "M".
std::optional<std::string> base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t at = 0; at < clean.size(); at += 4) {
    bool last = at + 4 == clean.size();
    int pad = 0;
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      char c = clean[at + i];
      int v;
      if (c == '=') {
        // Padding only ends the last group, and only its last one or two characters.
        if (!last || i < 2) return std::nullopt;
        ++pad;
        v = 0;
      } else {
        // Data after padding, as in "TQ=A", is malformed.
        if (pad > 0) return std::nullopt;
        v = base64Value(c);
        if (v < 0) return std::nullopt;
      }
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>(group >> 16 & 0xff));
    if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

std::string base64Encode(std::string_view data) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t at = 0;
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  for (; at + 3 <= data.size(); at += 3) {
    std::uint32_t g = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
    out += alphabet[g >> 18 & 63];
    out += alphabet[g >> 12 & 63];
    out += alphabet[g >> 6 & 63];
    out += alphabet[g & 63];
  }
  if (std::size_t left = data.size() - at; left > 0) {
    std::uint32_t g = byte(at) << 16 | (left == 2 ? byte(at + 1) << 8 : 0);
    out += alphabet[g >> 18 & 63];
    out += alphabet[g >> 12 & 63];
    out += left == 2 ? alphabet[g >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hexDigest();
}

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) { EVP_DigestUpdate(state_->ctx, data.data(), data.size()); }

// Finalises the context, which takes no more data afterwards, so call this once, after the last
// update. The 32 digest bytes become 64 characters.
std::string Sha256::hexDigest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, digest.data(), &len);
  return hex(digest.data(), len);
}

// Takes the key and signature as raw bytes, not hex or base64; a wrong length is a plain false.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so no digest is named and the whole message goes in one call.
  // Comparing with 1 matters because OpenSSL can report errors as negative values, which would
  // count as true.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace vlm
