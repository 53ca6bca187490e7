// An Ed25519 key pair made at run time, to sign what the agent checks with a key the test gives it.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace vlm::testing {

inline std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

class TestKey {
 public:
  TestKey() {
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(pctx);
    EVP_PKEY_keygen(pctx, &key_);
    EVP_PKEY_CTX_free(pctx);
    unsigned char pub[32];
    std::size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(key_, pub, &len);
    publicKey_ = base64(std::string_view(reinterpret_cast<char*>(pub), len));
  }
  ~TestKey() { EVP_PKEY_free(key_); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  // The raw public key in standard base64, as the agent's build settings carry it.
  const std::string& publicKey() const { return publicKey_; }

  // The base64 signature of `text`.
  std::string sign(std::string_view text) const {
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MD_CTX_free(ctx);
    return base64(std::string_view(reinterpret_cast<char*>(sig), len));
  }

 private:
  EVP_PKEY* key_ = nullptr;
  std::string publicKey_;
};

}  // namespace vlm::testing
