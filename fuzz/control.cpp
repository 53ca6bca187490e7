// Control-channel messages: any text decodes as the channel reads it (leniently) or is dropped,
// and a decoded message encodes to text that decodes to the same message.
#include <string>

#include "agent/base/patterns.h"
#include "agent/core/control.h"
#include "agent/lib/json.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm;
  std::string_view in = vlm::fuzz::text(data, size);
  for (bool lenient : {true, false}) {
    ControlMessage m;
    if (json::decode(in, m, {.lenient = lenient})) continue;
    std::string once = json::encode(m);
    ControlMessage back;
    FUZZ_CHECK(!json::decode(once, back));
    FUZZ_CHECK(json::encode(back) == once);
    // The checks the channel makes before it acts on the message's identifiers.
    if (matches(Pattern::helpUploadID, m.ID))
      FUZZ_CHECK(m.ID.find_first_of("/?#.%\r\n ") == std::string::npos && !m.ID.empty());
  }
  return 0;
}
