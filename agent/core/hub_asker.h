// The service's restart asker: the hub. Only the service, which links the hub, includes this.
#pragma once

#include "agent/core/hub.h"
#include "agent/jobs/restart.h"

namespace vlm {

class HubAsker final : public RestartAsker {
 public:
  // `users` must outlive the asker.
  explicit HubAsker(hub& users) : users_(users) {}
  bool anyone() override { return users_.anyone(); }
  RestartAnswer askRestart(const Context& ctx, const std::string& promptID, const std::string& reason,
                           std::chrono::system_clock::time_point deadline, bool mayDefer) override {
    return users_.askRestart(ctx, promptID, reason, deadline, mayDefer);
  }

 private:
  hub& users_;
};

}  // namespace vlm
