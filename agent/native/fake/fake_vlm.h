// An in-memory native layer for tests above the seam: scripted displays, permissions, capture
// answers and pointer position; every posted input event and every system question recorded in
// order. Not locked: tests drive it from one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/native/vlm.h"

namespace vlm::fake {

struct nativeState {
  std::vector<vlm_display> displays;
  bool canCapture = true;
  bool canInput = true;
  // What vlm_capture answers: its status, and -1 for "the overlapping displays" or a fixed count.
  int captureStatus = VLM_CAPTURE_STREAM;
  int captureDrawn = -1;
  // When a capture answers VLM_CAPTURE_REFUSED it also records a refusal at this time (Unix seconds)
  // with this back-off, as the real stream path does.
  double refuseAt = 0, refuseBackoff = 20;
  double cursorX = 0, cursorY = 0;

  // Whether vlm_changes_start reports changes, the callback it was given, and whether the screen
  // changed since the last capture (vlm_capture_changes with `keep` draws nothing while it has not).
  bool tellsChanges = false;
  void (*onChange)(void*) = nullptr;
  void* onChangeArg = nullptr;
  bool changedSince = true;

  // The colour every captured pixel gets: red, green, blue.
  std::uint8_t fill[3] = {10, 20, 30};

  // The back-off state that vlm_sck_* keeps.
  double refusedUnix = 0, backoff = 0;

  // Counters and records.
  int captures = 0;
  int notices = 0;
  int askCapture = 0, askInput = 0;
  std::string noticeTitle, noticeText;
  int noticeW = 0, noticeH = 0;
  int captureW = 0, captureH = 0;      // the pixel size of the last capture
  int lastCursorFlag = -1;
  // Input calls as text: "mouse <kind> <button> <x> <y> <clicks> <flags hex>", "key <code> <down>
  // <flags hex>", "scroll <lines> <flags hex>", "type <count> <UTF-8 text>".
  std::vector<std::string> calls;

  // The pasteboard: its change count, what it holds (a VLM_CLIP_* kind and the bytes), and the
  // failure the next write or read reports (empty: none).
  std::uint64_t clipCount = 1;
  int clipKind = VLM_CLIP_NONE;
  std::string clipData;
  std::string clipFailure;
};

// The process's fake state; reset() starts a test afresh.
nativeState& state();
void reset();

}  // namespace vlm::fake
