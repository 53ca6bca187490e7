// base64, SHA-256 and Ed25519 verification.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vlm {

// Decodes standard base64 with padding; line breaks are skipped. None when the text is not base64.
std::optional<std::string> base64Decode(std::string_view text);
// Standard base64 with padding, in one line.
std::string base64Encode(std::string_view data);

// Lower-case hexadecimal SHA-256 of `data`.
std::string sha256Hex(std::string_view data);

// SHA-256 over data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // Lower-case hexadecimal digest of everything added so far; ends the digest.
  std::string hexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// True when `signature` is a valid plain Ed25519 signature of `message` by the 32-byte raw
// `publicKey`.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace vlm
