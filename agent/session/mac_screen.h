// The screen source of a session: the displays, the picture of the chosen one (or of all), the
// notice pictures shown instead while capture is not allowed or not ready, and the viewer's input
// played into the person's session. Everything it does to the system goes through the native seam
// (agent/native/vlm.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/lib/clock.h"
#include "agent/lib/error.h"
#include "agent/native/vlm.h"
#include "agent/session/protocol.h"
#include "agent/session/screen.h"

namespace vlm {

// An area in points and the pixel size of the picture that shows it.
struct displayRect {
  std::int64_t X = 0, Y = 0, W = 0, H = 0;
  std::int64_t PW = 0, PH = 0;
  bool operator==(const displayRect&) const = default;
};
using macArea = displayRect;

// The area that shows these displays: one display's bounds and pixel size, or the bounding box of
// several at the largest pixels-per-point ratio among them, lowered so that the longer side stays
// within 8,192 pixels. None: a 1 x 1 area.
macArea areaOf(std::span<const vlm_display> displays);

// ---- The wait file ----

// When capture was last refused (Unix seconds) and how long to wait from then before trying again;
// carried from one session process to the next in screen-wait.json.
struct screenWaitState {
  double at = 0;
  double wait = 0;
};
constexpr auto jsonFields(const screenWaitState*) {
  return std::tuple{json::field("at", &screenWaitState::at), json::field("wait", &screenWaitState::wait)};
}

// The file in the data directory.
std::string screenWaitPath();
// Records a refusal: both 0 or less removes the file; `at` 0 or less means `now` (Unix seconds), a
// wait below 20 s counts as 20 s; an entry already there that ends later is kept.
Error screenWaitSave(double at, double wait, double now);
// Both 0 when the file is missing or unreadable.
screenWaitState screenWaitLoad();

// ---- Input ----

// The key code of a viewer key name (the W3C `code` values); none for names not in the table.
std::optional<int> keyCode(std::string_view name);
// The number of names in the key table.
std::size_t keyTableSize();

// Wheel lines for a viewer wheel turn: -3 x dy, dy within -10..10, rounded half away from zero.
int scrollLines(double dy);
// The modifier flags after a key named `name` went down or up.
std::uint64_t modifierFlags(std::uint64_t flags, std::string_view name, bool down);
// The text without carriage returns, cut into line-feed pieces ("\n") and the non-empty runs of
// text between them.
std::vector<std::string> splitLines(std::string_view text);

// The most bytes of one "text" message; longer ones are dropped.
inline constexpr std::size_t maxTextBytes = 4000;

// The pointer as the input layer keeps it: position in global points, the held button, the
// modifier flags held, and the press series that counts clicks.
struct macPointer {
  double x = 0, y = 0;
  int held = 0;
  bool isHeld = false;
  std::uint64_t flags = 0;
  Clock::time_point last{};
  int lastB = -1;
  double lastX = 0, lastY = 0;
  int clicks = 0;

  struct buttonAnswer {
    int kind;    // VLM_MOUSE_DOWN or VLM_MOUSE_UP
    int clicks;  // click count of the press series
  };
  // A press or release of button `b` at the stored position at `now`.
  buttonAnswer button(bool down, int b, Clock::time_point now);
};

// ---- The screen source ----

class macScreen final : public screen, public monitorScreen, public cursorScreen, public annAreaScreen,
                        public changeScreen {
 public:
  // Times come from `clock` (press series, display listings, the wait file's Unix seconds).
  explicit macScreen(Clock& clock);
  ~macScreen() override;

  void Close() override;
  frameResult Frame() override;
  void Input(const inputEvent& ev) override;
  monitorList Monitors() override;
  void SetMonitor(int index) override;
  void ShowCursor(bool on) override;
  annRect annArea() override;
  Signal* changes() override { return watching_ ? &changed_ : nullptr; }

  // Lists the displays again when forced or 3 s after the last listing, and tests the permissions.
  void refresh(bool force);
  // The first steps of opening: the listing and permissions, the wait file, and the one question
  // for input.
  Error open();

 private:
  void refreshLocked(bool force);
  std::vector<vlm_display> shownLocked() const;
  void ensure(std::int64_t w, std::int64_t h);
  // The notice picture in the buffer; only Frame draws it, so it needs no lock.
  const rgbaPicture* notice(std::string_view title, std::string_view text);
  frameResult waitingNotice(double now);
  double unixNow() const;
  bool inputAllowedLocked();

  Clock& clock_;
  // Only Frame touches the picture buffer, the notice drawn in it and the wait file's state, so
  // capture and the file happen outside the mutex; the fields after it are shared with input and
  // the dispatcher.
  rgbaPicture rgba_;
  std::string noticeShown_;  // the notice that rgba_ holds now, empty after a capture
  screenWaitState wait_;     // the wait file as last read or written
  std::optional<Clock::time_point> noDisplaySince_;
  // What the buffer holds from the last capture (none after a notice), so that the next one
  // redraws only what changed.
  struct kept {
    std::vector<vlm_display> shown;
    macArea area;
    bool cursor = true;
  };
  std::optional<kept> kept_;
  // Sent by the native layer's thread when something is drawn; only while watching_.
  Signal changed_;
  bool watching_ = false;

  std::mutex mu_;
  std::vector<vlm_display> disp_;
  std::vector<monRect> mons_;
  int mon_ = 0;
  std::uint64_t monVer_ = 0;
  std::optional<Clock::time_point> monAt_;
  bool cursor_ = true;
  macArea area_;
  macPointer ptr_;
  bool asked_ = false;
  bool askedInput_ = false;
  bool canCapture_ = false;
  bool canInput_ = false;
  bool capChecked_ = false;
};

// Makes the screen source of a session: lists the displays and tests the permissions; fails with
// "this Mac shows no display" when there is none.
Result<std::unique_ptr<screen>> openScreen(Clock& clock = Clock::real());

}  // namespace vlm
