// Tool requests: any text decodes or fails cleanly, a decoded request encodes to a fixed point, and
// a tool server takes any run of messages (one per line) without crashing, hanging or leaking. The
// server here ends no process and starts no program: its "kill" is refused, its "start" too, and
// its terminals run cat.
#include <string>

#include "agent/base/fake_sysinfo.h"
#include "agent/lib/channel.h"
#include "agent/lib/json.h"
#include "agent/lib/workers.h"
#include "agent/services/channel_output.h"
#include "agent/services/tools.h"
#include "fuzz/check.h"

namespace {

using namespace vlm;

// The machine's readers for everything but ending a process.
class Harmless final : public ToolReaders {
 public:
  Result<std::vector<procSample>> processes() override { return real().processes(); }
  std::optional<std::string> processName(std::int32_t pid) override { return real().processName(pid); }
  Error endProcess(std::int32_t) override { return Error("not in this build"); }
  Result<cpuCounters> cpuTimes() override { return real().cpuTimes(); }
  Result<std::uint64_t> memAvailable() override { return real().memAvailable(); }
  Result<cpuClock> cpuDetails() override { return real().cpuDetails(); }
  Result<std::string> arch() override { return real().arch(); }
  Result<std::map<std::string, netCounters>> interfaceCounters() override { return real().interfaceCounters(); }

 private:
  static ToolReaders& real() { return systemToolReaders(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = vlm::fuzz::text(data, size);

  if (auto req = decodeToolReq(in)) {
    std::string once = json::encode(*req);
    auto back = decodeToolReq(once);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(json::encode(*back) == once);
  }

  static Harmless readers;
  static FakeSysInfo sys;
  toolParts parts;
  parts.readers = &readers;
  parts.sys = &sys;
  parts.shell = "/bin/cat";
  parts.shellArgs = {};
  parts.start = [](const Context&, const std::string&) { return Error("not in this build"); };
  auto pair = makeChannelPair(1 << 20, 1 << 16);
  std::shared_ptr<MessageChannel> relay(std::move(pair.a));
  {
    Context ctx = Context::background();
    auto workers = std::make_shared<WorkerPool>(ctx, 8, 32);
    auto made = toolServer::make(toolServer::outputFor(std::make_shared<channelOutput>(relay)), workers, std::move(parts));
    toolServer& server = *made;
    std::size_t at = 0;
    while (at <= in.size()) {
      std::size_t end = in.find('\n', at);
      if (end == std::string_view::npos) end = in.size();
      server.receive(std::string(in.substr(at, end - at)));
      at = end + 1;
    }
    server.close();
    (void)workers->stop(std::chrono::seconds(60));
  }
  return 0;
}
