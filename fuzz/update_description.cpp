// A release's description, as the check-in answer carries it (`agent`, with the helper app in
// `app`): any text decodes or is refused; a decoded one that passes the description checks names a
// file of ours within the size limits, and its signature is refused (the fuzzer cannot sign), so that
// the download never starts. A decoded description encodes to text that decodes to the same.
#include <string>

#include "agent/base/checkin_answer.h"
#include "agent/lib/json.h"
#include "agent/update/update.h"
#include "agent/update/update_sign.h"
#include "fuzz/check.h"

namespace {

using namespace vlm;

bool refusal(const std::string& text) {
  return text == "the server's description of the update is not usable" ||
         text == "the update is not signed; it was refused" ||
         text == "the update's signature does not match Vellmor's key; it was refused";
}

void checkOne(const updateInfo& info) {
  if (!checkDescription(info)) {
    using namespace releaseLimits;
    FUZZ_CHECK(info.file.starts_with(filePrefix));
    FUZZ_CHECK(info.file.find('/') == std::string::npos && info.file.find('\\') == std::string::npos);
    FUZZ_CHECK(info.file.find("..") == std::string::npos);
    FUZZ_CHECK(info.size >= minSize && info.size <= maxSize);
    FUZZ_CHECK(info.sha256.size() == digestLength);
  }
  FUZZ_CHECK(checkUpdateSignature(info));
  (void)newer(info.version, "0.8.37");
  // Refused before anything is fetched: the address below is never dialled.
  static const Config config{"http://127.0.0.1:9", "device", "token", false, ""};
  auto fetched = fetchSigned(Context::background(), config, info, updateLimits::agentDownload);
  FUZZ_CHECK(!fetched && refusal(fetched.error().message()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A key that the fuzzer has no private key for, so the checks go as far as the signature.
  static bool keyed = (setUpdateKey("O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik="), true);
  (void)keyed;
  updateInfo info;
  if (json::decode(vlm::fuzz::text(data, size), info)) return 0;
  for (const updateInfo* i = &info; i; i = i->app.get()) checkOne(*i);

  std::string once = json::encode(info);
  updateInfo back;
  FUZZ_CHECK(!json::decode(once, back));
  FUZZ_CHECK(json::encode(back) == once);
  return 0;
}
