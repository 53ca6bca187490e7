#include "agent/services/call_dialogs.h"

namespace vlm {

namespace {

class unshownDialogs final : public callDialogs {
 public:
  std::string askCall(const Context&, const std::string&) override { return "decline"; }
  std::function<void()> showOnCall(const std::string&, std::function<void()>) override {
    return [] {};
  }
  void endCallBoxes() override {}
};

}  // namespace

std::shared_ptr<callDialogs> noCallDialogs() { return std::make_shared<unshownDialogs>(); }

// WIRING POINT: the call question and the on-call box are the `mac-ui ask` and `mac-ui oncall`
// processes, which the dialog helpers of macui.h start and remember (askCall, showOnCall,
// endCallBoxes). Until those helpers are in this build, a question cannot be shown here, and a
// question that cannot be shown answers "decline": the technician is told that the person
// declined, and no call starts.
std::shared_ptr<callDialogs> sessionCallDialogs(const Context&) { return noCallDialogs(); }

}  // namespace vlm
