// A system whose only readable part is a fixed list of network interfaces.
#pragma once

#include <vector>

#include "agent/base/sysinfo.h"

namespace vlm::testing {

class FixedInterfaces final : public SysInfo {
 public:
  std::vector<NetInterface> nics;
  Result<HostInfo> host() override { return fail("no"); }
  Result<std::vector<std::string>> cpuModels() override { return fail("no"); }
  Result<int> cpuCount() override { return fail("no"); }
  Result<double> cpuPercent(const Context&, std::chrono::milliseconds) override { return fail("no"); }
  Result<MemoryInfo> memory() override { return fail("no"); }
  Result<std::vector<Partition>> partitions(bool) override { return fail("no"); }
  Result<DiskUsage> usage(const std::string&) override { return fail("no"); }
  Result<std::vector<NetInterface>> interfaces() override { return nics; }
  Result<std::vector<LoginSession>> sessions() override { return fail("no"); }
};

}  // namespace vlm::testing
