// The answers a session gives at once: the ping's pong, and the fixed sentences for what only other
// systems have (blank screen and input lock, hiding the desktop picture, Ctrl+Alt+Del, the list of
// Windows sessions).
#pragma once

#include <memory>
#include <vector>

#include "agent/lib/workers.h"
#include "agent/services/service.h"

namespace vlm {

class sessionAnswers final : public sessionService {
 public:
  // Answers go out through `out`; the fixed ones are written on `workers`.
  sessionAnswers(std::shared_ptr<sessionOutput> out, std::shared_ptr<WorkerPool> workers);

  std::vector<serviceRoute> routes() const override;
  void receive(const inputEvent& ev, std::string_view message, msgFrom from) override;
  void close() override {}

 private:
  void answerLater(std::string name, std::string json);

  std::shared_ptr<sessionOutput> out_;
  std::shared_ptr<WorkerPool> workers_;
};

}  // namespace vlm
