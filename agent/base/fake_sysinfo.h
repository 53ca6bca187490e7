// A SysInfo that answers from its public members, for tests of everything built on the readers.
// Set a member to fail(...) to make that reader fail.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "agent/base/sysinfo.h"

namespace vlm {

class FakeSysInfo final : public SysInfo {
 public:
  Result<HostInfo> hostResult = HostInfo{};
  Result<std::vector<std::string>> cpuModelsResult = std::vector<std::string>{};
  Result<int> cpuCountResult = 1;
  Result<double> cpuPercentResult = 0.0;
  Result<MemoryInfo> memoryResult = MemoryInfo{};
  Result<std::vector<Partition>> partitionsResult = std::vector<Partition>{};
  // Usage by mount point; a mount point missing here fails.
  std::map<std::string, DiskUsage> usageByMount;
  Result<std::vector<NetInterface>> interfacesResult = std::vector<NetInterface>{};
  Result<std::vector<LoginSession>> sessionsResult = std::vector<LoginSession>{};

  // How often each reader was asked, and the last sampling time.
  std::atomic<int> cpuModelsCalls{0};
  std::atomic<int> cpuPercentCalls{0};
  std::chrono::milliseconds lastSample{0};

  Result<HostInfo> host() override { return hostResult; }
  Result<std::vector<std::string>> cpuModels() override {
    ++cpuModelsCalls;
    return cpuModelsResult;
  }
  Result<int> cpuCount() override { return cpuCountResult; }
  Result<double> cpuPercent(const Context& ctx, std::chrono::milliseconds sample) override {
    ++cpuPercentCalls;
    lastSample = sample;
    if (Error e = ctx.err()) return fail(e);
    return cpuPercentResult;
  }
  Result<MemoryInfo> memory() override { return memoryResult; }
  Result<std::vector<Partition>> partitions(bool) override { return partitionsResult; }
  Result<DiskUsage> usage(const std::string& mount) override {
    auto it = usageByMount.find(mount);
    if (it == usageByMount.end()) return fail("no such mount point: " + mount);
    return it->second;
  }
  Result<std::vector<NetInterface>> interfaces() override { return interfacesResult; }
  Result<std::vector<LoginSession>> sessions() override { return sessionsResult; }
};

}  // namespace vlm
