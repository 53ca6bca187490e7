// The check-in answer: any text decodes as the check-in reads it or is refused; every job list
// item that decoded as its kind goes through the checks before anything would run (signature, device,
// validity window, the kind's rules), which must refuse it, as the fuzzer cannot sign. A decoded
// answer encodes to text that decodes to the same answer.
#include <chrono>
#include <string>

#include "agent/base/config.h"
#include "agent/core/checkin_loop.h"
#include "agent/jobs/envelope.h"
#include "agent/lib/crypto.h"
#include "agent/lib/json.h"
#include "fuzz/check.h"

namespace {

using namespace vlm;

const std::string device = "d-8f14e45fceea167a5a36dedd4bea2543";
const WallTime now = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(8);

template <class Cmd>
void refused(const std::vector<Cmd>& list, Error (*verify)(const Cmd&, std::string_view, WallTime)) {
  for (const Cmd& c : list) {
    FUZZ_CHECK(c.type == Cmd::kindType);
    (void)signedBytes(c);
    FUZZ_CHECK(verify(c, device, now));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A key that the fuzzer has no private key for, so the checks go as far as the signature.
  static bool keyed = (setCommandKey("O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik="), true);
  (void)keyed;
  std::string_view in = vlm::fuzz::text(data, size);

  CheckinAnswer a;
  if (json::decode(in, a)) return 0;

  refused<ScriptCommand>(a.commands.of<ScriptCommand>(), verifyCommand);
  refused<DiscoverCommand>(a.discover.of<DiscoverCommand>(), verifyDiscover);
  refused<UpdatesCommand>(a.updates.of<UpdatesCommand>(), verifyUpdates);
  refused<PatchCommand>(a.updates.of<PatchCommand>(), verifyPatch);
  refused<FileCommand>(a.files.of<FileCommand>(), verifyFile);
  refused<AppsCommand>(a.apps.of<AppsCommand>(), verifyApps);
  refused<RestartPrompt>(a.restarts.of<RestartPrompt>(), verifyRestart);
  setEscrowed(a.escrowed);

  std::string once = json::encode(a);
  CheckinAnswer back;
  FUZZ_CHECK(!json::decode(once, back));
  FUZZ_CHECK(json::encode(back) == once);
  return 0;
}
