#include "agent/native/fake/fake_ui.h"

#include <fmt/format.h>

#include "agent/native/vlm.h"

namespace vlm::fake {

uiState& ui() {
  static uiState s;
  return s;
}

void resetUi() { ui() = uiState{}; }

namespace {
std::string shown(const char* text) { return text ? text : "(none)"; }
}  // namespace

}  // namespace vlm::fake

using vlm::fake::ui;

extern "C" {

int vlm_ui_ask(const char* who, int seconds) {
  ui().calls.push_back(fmt::format("ask {} {}", vlm::fake::shown(who), seconds));
  return ui().ask;
}

int vlm_ui_lock(void) {
  ui().calls.push_back("lock");
  return ui().lock;
}

int vlm_ui_badge(void) {
  ui().calls.push_back("badge");
  return ui().badge;
}

int vlm_ui_toast(const char* text, int kind, int seconds) {
  ui().calls.push_back(fmt::format("toast {} {} {}", kind, seconds, vlm::fake::shown(text)));
  return ui().toast;
}

int vlm_ui_oncall(const char* who) {
  ui().calls.push_back(fmt::format("oncall {}", vlm::fake::shown(who)));
  return ui().oncall;
}

int vlm_ui_overlay(int x, int y, int w, int h) {
  ui().calls.push_back(fmt::format("overlay {} {} {} {}", x, y, w, h));
  return ui().overlay;
}

}  // extern "C"
