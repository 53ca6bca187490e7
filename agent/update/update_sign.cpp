#include "agent/update/update_sign.h"

#include <mutex>

#include "agent/lib/crypto.h"
#include "agent/lib/text.h"
#include "build_settings.h"

namespace vlm {

namespace {

struct KeySetting {
  std::mutex mu;
  std::string key = VELLMOR_UPDATE_KEY;
};

KeySetting& keySetting() {
  static KeySetting s;
  return s;
}

constexpr std::size_t keyBytes = 32;
constexpr std::size_t signatureBytes = 64;

}  // namespace

std::string updateKey() {
  KeySetting& s = keySetting();
  std::lock_guard lock(s.mu);
  return s.key;
}

void setUpdateKey(std::string key) {
  KeySetting& s = keySetting();
  std::lock_guard lock(s.mu);
  s.key = std::move(key);
}

std::string signedReleaseText(const updateInfo& info) {
  return fmt::format("vellmor-agent-update\n{}\n{}\n{}\n", info.file, info.version, toLower(info.sha256));
}

Error checkUpdateSignature(const updateInfo& info) {
  auto key = base64Decode(updateKey());
  if (!key || key->size() != keyBytes) return Error("this agent carries no usable update key");
  auto sig = base64Decode(trimSpace(info.sig));
  if (!sig || sig->size() != signatureBytes) return Error("the update is not signed; it was refused");
  if (!ed25519Verify(*key, signedReleaseText(info), *sig))
    return Error("the update's signature does not match Vellmor's key; it was refused");
  return {};
}

Error checkDescription(const updateInfo& info) {
  using namespace releaseLimits;
  const std::string& f = info.file;
  // The name becomes part of the download's address: no other folder, no way up.
  bool nameOk = f.starts_with(filePrefix) && f.find_first_of("/\\") == std::string::npos &&
                f.find("..") == std::string::npos;
  bool ok = nameOk && info.sha256.size() == digestLength && info.size >= minSize && info.size <= maxSize;
  return ok ? Error() : Error("the server's description of the update is not usable");
}

}  // namespace vlm
