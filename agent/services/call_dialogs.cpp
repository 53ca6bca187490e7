#include "agent/services/call_dialogs.h"

#include "agent/base/gui_session.h"
#include "agent/lib/tasks.h"
#include "agent/services/macui.h"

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

// The session process runs in the person's session already, so the dialogs start as they are. A
// question that cannot be shown answers "decline": the technician is told that the person declined,
// and no call starts.
class personDialogs final : public callDialogs {
 public:
  explicit personDialogs(const Context& ctx) : boxes_(ctx) {}
  std::string askCall(const Context& ctx, const std::string& who) override {
    return vlm::askCall(ctx, places_, uiFrom::session, who);
  }
  std::function<void()> showOnCall(const std::string& who, std::function<void()> onHangUp) override {
    return vlm::showOnCall(boxes_, places_, uiFrom::session, who, std::move(onHangUp));
  }
  void endCallBoxes() override { vlm::endCallBoxes(); }

 private:
  GuiSessionPlaces places_;
  TaskGroup boxes_;  // the on-call box's watch; it closes the box when the session ends
};

}  // namespace

std::shared_ptr<callDialogs> noCallDialogs() { return std::make_shared<unshownDialogs>(); }

std::shared_ptr<callDialogs> sessionCallDialogs(const Context& ctx) { return std::make_shared<personDialogs>(ctx); }

}  // namespace vlm
