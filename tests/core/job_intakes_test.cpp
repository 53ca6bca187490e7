#include "agent/core/job_intakes.h"

#include <gtest/gtest.h>

#include "tests/support/job_fixture.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

// Nobody is there to be asked.
class NobodyAsks final : public RestartAsker {
 public:
  bool anyone() override { return false; }
  RestartAnswer askRestart(const Context&, const std::string&, const std::string&, std::chrono::system_clock::time_point,
                           bool) override {
    return {"none", ""};
  }
};

class JobIntakes : public testing::JobsTest {};

TEST_F(JobIntakes, PluggedIntakesReachTheJobs) {
  CheckinIntakes intakes;
  NobodyAsks nobody;
  plugJobIntakes(intakes, nobody);
  // Discovery is plugged too; it is not called here, since a scan would go out on this machine's
  // own networks (scans are tested inside network namespaces, tests/net).
  EXPECT_TRUE(intakes.scripts && intakes.updates && intakes.patch && intakes.files && intakes.apps && intakes.discover);
  ASSERT_TRUE(intakes.restarts);
  intakes.restarts(jobs, config,
                   {signer.signed_(testing::restartPrompt(testing::WallClock::now() + 1h))});
  awaitJobs();
  EXPECT_EQ(eventsNamed("failed").size(), 1u);
}

}  // namespace
}  // namespace vlm
