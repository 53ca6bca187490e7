// The service's restart asker: the hub. Only the service, which links the hub, includes this.
#pragma once

#include "agent/core/hub.h"
#include "agent/jobs/restart.h"

namespace vlm {

class HubAsker final : public RestartAsker {
 public:
  bool anyone() override { return theHub().anyone(); }
  RestartAnswer askRestart(const Context& ctx, const std::string& promptID, const std::string& reason,
                                std::chrono::system_clock::time_point deadline, bool mayDefer) override {
    return theHub().askRestart(ctx, promptID, reason, deadline, mayDefer);
  }
};

}  // namespace vlm
