// The check-in answer: any text decodes as the check-in reads it or is refused; every job list
// item goes through its kind's decode and the checks before anything would run (signature, device,
// validity window, the kind's rules), which must refuse it, as the fuzzer cannot sign. A decoded
// answer encodes to text that decodes to the same answer.
#include <chrono>
#include <string>

#include "agent/base/config.h"
#include "agent/core/checkin_loop.h"
#include "agent/jobs/envelope.h"
#include "agent/jobs/intake.h"
#include "agent/lib/crypto.h"
#include "agent/lib/json.h"
#include "fuzz/check.h"

namespace {

using namespace vlm;

const std::string device = "d-8f14e45fceea167a5a36dedd4bea2543";
const WallTime now = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(8);

template <class Cmd>
void refused(const JobList& list, Error (*verify)(const Cmd&, std::string_view, WallTime)) {
  for (const json::Raw& raw : list) {
    auto c = decodeCommand<Cmd>(raw);
    if (!c) continue;
    (void)signedBytes(*c);
    FUZZ_CHECK(verify(*c, device, now));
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

  refused<ScriptCommand>(a.commands, verifyCommand);
  refused<DiscoverCommand>(a.discover, verifyDiscover);
  refused<UpdatesCommand>(a.updates, verifyUpdates);
  refused<PatchCommand>(a.updates, verifyPatch);
  refused<FileCommand>(a.files, verifyFile);
  refused<AppsCommand>(a.apps, verifyApps);
  refused<RestartPrompt>(a.restarts, verifyRestart);
  setEscrowed(a.escrowed);

  std::string once = json::encode(a);
  CheckinAnswer back;
  FUZZ_CHECK(!json::decode(once, back));
  FUZZ_CHECK(json::encode(back) == once);
  return 0;
}
