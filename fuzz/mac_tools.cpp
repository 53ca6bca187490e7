// The Mac's tool-output parsers: every reader is given the input as the output of each tool it
// runs, once as a clean run and once as a failed one; the parts it gives go into the report, so
// each must encode as JSON that reads back.
#include <string>

#include "agent/base/patterns.h"
#include "agent/inventory/mac_readers.h"
#include "agent/lib/chan.h"
#include "agent/lib/json.h"
#include "fuzz/check.h"

namespace {

using namespace vlm;

class InputRunner final : public Runner {
 public:
  InputRunner(std::string_view out, Error err) : out_(out), err_(std::move(err)) {}
  RunResult runTool(const Context&, const std::string&, const std::vector<std::string>&, const RunOptions&) override {
    return {std::string(out_), err_, err_ ? 1 : 0};
  }

 private:
  std::string_view out_;
  Error err_;
};

template <class T>
void encodes(const T& part) {
  FUZZ_CHECK(json::Document::parse(json::encode(part)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FakeClock clock;
  std::string_view in = vlm::fuzz::text(data, size);

  MacHardware hw = macHardware(in);
  encodes(hw.model), encodes(hw.serial);
  encodes(fileVault(in));
  FUZZ_CHECK(countMacUpdates(in) >= 0);
  auto items = macItems(in);
  encodes(items);
  // The name may be handed to the installer later: only well-formed names become items.
  for (const UpdateItem& item : items)
    FUZZ_CHECK(matches(Pattern::macUpdateName, item.kb) && item.id == itemID("mac", item.kb) && item.id.size() == 36);
  (void)onOff(in, "on", "off");

  for (const Error& err : {Error(), Error("exit status 1")}) {
    InputRunner runner(in, err);
    const Context ctx = Context::background();
    Extras x = readExtras(ctx, runner);
    encodes(x.manufacturer), encodes(x.model), encodes(x.serial_number), encodes(x.product);
    encodes(x.console_user), encodes(x.firewall), encodes(x.volumes), encodes(x.patch);
    for (const auto& [key, raw] : x.patch) FUZZ_CHECK(json::Document::parse(raw.text));
    encodes(encVolumes(ctx, runner));
    encodes(readUpdates(ctx, runner, clock));
    encodes(readWake(ctx, runner));
    encodes(macPatchFacts(ctx, runner));
  }
  return 0;
}
