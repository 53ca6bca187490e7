// NetBIOS node-status answers: any datagram teaches nothing or a name or group of at most 15
// bytes, and a MAC only when it is a usable one.
#include "agent/net/netbios.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm;
  DiscoverHost host;
  bool learnt = parseNBStat(std::span<const std::uint8_t>(data, size), host);
  FUZZ_CHECK(learnt == (!host.netbios_name.empty() || !host.netbios_group.empty()));
  FUZZ_CHECK(host.netbios_name.size() <= 15 && host.netbios_group.size() <= 15);
  FUZZ_CHECK(host.mac.empty() || (host.mac.size() == 17 && usableMAC(host.mac)));
  // A MAC already known is never replaced.
  DiscoverHost known;
  known.mac = "02:00:00:00:00:01";
  (void)parseNBStat(std::span<const std::uint8_t>(data, size), known);
  FUZZ_CHECK(known.mac == "02:00:00:00:00:01");
  return 0;
}
