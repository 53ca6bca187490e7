// The dialog windows of the fake native layer: each call recorded, each answer scripted.
#pragma once

#include <string>
#include <vector>

namespace vlm::fake {

struct uiState {
  // What the window functions answer.
  int ask = 1, lock = 0, badge = 1, toast = 0, oncall = 1, overlay = 0;
  // Calls as text: "ask <who> <seconds>", "lock", "badge", "toast <kind> <seconds> <text>",
  // "oncall <who>", "overlay <x> <y> <w> <h>"; a text passed as none is written "(none)".
  std::vector<std::string> calls;
};

// The process's fake dialog state; resetUi() starts a test afresh.
uiState& ui();
void resetUi();

}  // namespace vlm::fake
