// The viewer's mouse, wheel, key and text messages played into the person's session through the
// native input functions.
#include <algorithm>
#include <cmath>
#include <map>

#include "agent/lib/text.h"
#include "agent/session/mac_screen.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

// A press continues a click series when it comes this soon after the last one, this close to it.
constexpr auto clickInterval = 500ms;
constexpr double clickSlop = 5;  // points, in x and in y
constexpr int returnKey = 36;

// Browser key names, which stand for positions on the keyboard and not for the letters printed
// there, matched to macOS virtual key codes. "OSLeft" and "OSRight" are other names for the Meta
// keys and share their codes. The keys are views of string literals, so they stay valid for the
// life of the table.
const std::map<std::string_view, int>& keyTable() {
  static const std::map<std::string_view, int> table = {
      {"KeyA", 0},          {"KeyS", 1},           {"KeyD", 2},          {"KeyF", 3},
      {"KeyH", 4},          {"KeyG", 5},           {"KeyZ", 6},          {"KeyX", 7},
      {"KeyC", 8},          {"KeyV", 9},           {"KeyB", 11},         {"KeyQ", 12},
      {"KeyW", 13},         {"KeyE", 14},          {"KeyR", 15},         {"KeyY", 16},
      {"KeyT", 17},         {"KeyO", 31},          {"KeyU", 32},         {"KeyI", 34},
      {"KeyP", 35},         {"KeyL", 37},          {"KeyJ", 38},         {"KeyK", 40},
      {"KeyN", 45},         {"KeyM", 46},          {"Digit1", 18},       {"Digit2", 19},
      {"Digit3", 20},       {"Digit4", 21},        {"Digit6", 22},       {"Digit5", 23},
      {"Digit9", 25},       {"Digit7", 26},        {"Digit8", 28},       {"Digit0", 29},
      {"Equal", 24},        {"Minus", 27},         {"BracketRight", 30}, {"BracketLeft", 33},
      {"Quote", 39},        {"Semicolon", 41},     {"Backslash", 42},    {"Comma", 43},
      {"Slash", 44},        {"Period", 47},        {"Backquote", 50},    {"IntlBackslash", 10},
      {"Enter", 36},        {"Tab", 48},           {"Space", 49},        {"Backspace", 51},
      {"Escape", 53},       {"Delete", 117},       {"Insert", 114},      {"Home", 115},
      {"End", 119},         {"PageUp", 116},       {"PageDown", 121},    {"ArrowLeft", 123},
      {"ArrowRight", 124},  {"ArrowDown", 125},    {"ArrowUp", 126},     {"MetaLeft", 55},
      {"MetaRight", 54},    {"OSLeft", 55},        {"OSRight", 54},      {"ShiftLeft", 56},
      {"ShiftRight", 60},   {"CapsLock", 57},      {"AltLeft", 58},      {"AltRight", 61},
      {"ControlLeft", 59},  {"ControlRight", 62},  {"NumpadDecimal", 65}, {"NumpadMultiply", 67},
      {"NumpadAdd", 69},    {"NumLock", 71},       {"NumpadDivide", 75}, {"NumpadEnter", 76},
      {"NumpadSubtract", 78}, {"NumpadEqual", 81}, {"Numpad0", 82},      {"Numpad1", 83},
      {"Numpad2", 84},      {"Numpad3", 85},       {"Numpad4", 86},      {"Numpad5", 87},
      {"Numpad6", 88},      {"Numpad7", 89},       {"Numpad8", 91},      {"Numpad9", 92},
      {"F1", 122},          {"F2", 120},           {"F3", 99},           {"F4", 118},
      {"F5", 96},           {"F6", 97},            {"F7", 98},           {"F8", 100},
      {"F9", 101},          {"F10", 109},          {"F11", 103},         {"F12", 111},
      {"F13", 105},         {"F14", 107},          {"F15", 113},
  };
  return table;
}

// A share of the shown area: 0-1, a value that is not a number counting as 0.
double clamp01m(double v) { return std::isnan(v) ? 0 : std::clamp(v, 0.0, 1.0); }

// UTF-8 to UTF-16; bytes that are not UTF-8 become U+FFFD.
std::u16string utf16Of(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t n = decodeUtf8(s, i, cp);
    // Each undecodable byte becomes one replacement character, and stepping by one byte keeps the
    // loop moving.
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
    // Code points above U+FFFF need two units. U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D
    // give 0xD83D and its lower ten bits 0x200 give 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

}  // namespace

// The match is exact, including upper and lower case; an unknown name gives none, and Input then
// drops the event.
std::optional<int> keyCode(std::string_view name) {
  auto it = keyTable().find(name);
  if (it == keyTable().end()) return std::nullopt;
  return it->second;
}

// Counts names, not distinct codes.
std::size_t keyTableSize() { return keyTable().size(); }

// The sign flips between the viewer's wheel and the native scroll: 1 gives -3 lines and -2 gives
// 6. The clamp limits one event to 30 lines either way, infinities included. NaN would pass
// through the clamp, and converting it to int is undefined, hence the early return.
int scrollLines(double dy) {
  if (std::isnan(dy)) return 0;
  return static_cast<int>(std::round(-3 * std::clamp(dy, -10.0, 10.0)));
}

// Goes by the start of the name, so left and right keys share one bit. For other keys the bit
// stays 0, which leaves the flags as they were on press and release alike.
std::uint64_t modifierFlags(std::uint64_t flags, std::string_view name, bool down) {
  std::uint64_t bit = 0;
  if (name.starts_with("Shift")) bit = VLM_FLAG_SHIFT;
  else if (name.starts_with("Control")) bit = VLM_FLAG_CONTROL;
  else if (name.starts_with("Alt")) bit = VLM_FLAG_OPTION;
  else if (name.starts_with("Meta") || name.starts_with("OS")) bit = VLM_FLAG_COMMAND;
  return down ? flags | bit : flags & ~bit;
}

// Each line break is a piece of its own, and carriage returns are dropped: "a\r\nb\n" gives "a",
// "\n", "b", "\n". Empty lines give consecutive "\n" pieces, and no piece is an empty string.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> pieces;
  std::string run;
  for (char c : text) {
    if (c == '\r') continue;
    if (c != '\n') {
      run += c;
      continue;
    }
    if (!run.empty()) pieces.push_back(std::move(run));
    // A moved-from string has unspecified contents, so it is emptied before the next line is
    // gathered.
    run.clear();
    pieces.emplace_back("\n");
  }
  if (!run.empty()) pieces.push_back(std::move(run));
  return pieces;
}

macPointer::buttonAnswer macPointer::button(bool down, int b, Clock::time_point now) {
  if (!down) {
    // Releasing a button other than the one held last leaves the drag going.
    if (isHeld && held == b) isHeld = false;
    // The release carries the click count of its press, or 1 when no press came before it.
    return {VLM_MOUSE_UP, std::max(clicks, 1)};
  }
  // Each press is compared with the one before it, not with the first of the series. Presses of
  // one button at 0, 300 and 600 ms in one spot count 1, 2, 3; another at 1200 ms starts again at
  // 1.
  bool series = b == lastB && now - last < clickInterval && std::abs(x - lastX) < clickSlop &&
                std::abs(y - lastY) < clickSlop;
  clicks = series ? clicks + 1 : 1;
  last = now;
  lastB = b;
  lastX = x;
  lastY = y;
  held = b;
  isHeld = true;
  return {VLM_MOUSE_DOWN, clicks};
}

// Call with mu_ held. The person is asked once per object, but the permission is read again for
// each event until it is granted, so a grant takes effect in the running session.
bool macScreen::inputAllowedLocked() {
  if (canInput_) return true;
  if (!askedInput_) {
    vlm_ask_input();
    askedInput_ = true;
  }
  canInput_ = vlm_can_input() != 0;
  return canInput_;
}

void macScreen::Input(const inputEvent& ev) {
  std::lock_guard lock(mu_);
  // Unknown event types leave before the permission check, so they cannot bring up the system's
  // question.
  if (ev.t != "m" && ev.t != "d" && ev.t != "u" && ev.t != "w" && ev.t != "kd" && ev.t != "ku" && ev.t != "text") {
    return;
  }
  if (!inputAllowedLocked()) return;
  if (ev.t == "m") {
    // A share of the shown area becomes a point in desktop coordinates. The -1 keeps a share of 1
    // inside the area: with a width of 1440 at X 1440, 0 gives 1440 and 1 gives 2879.
    ptr_.x = clamp01m(ev.x) * static_cast<double>(area_.W - 1) + static_cast<double>(area_.X);
    ptr_.y = clamp01m(ev.y) * static_cast<double>(area_.H - 1) + static_cast<double>(area_.Y);
    vlm_mouse(ptr_.isHeld ? VLM_MOUSE_DRAG : VLM_MOUSE_MOVE, ptr_.held, ptr_.x, ptr_.y, 0, ptr_.flags);
  } else if (ev.t == "d" || ev.t == "u") {
    if (ev.b < 0 || ev.b > 2) return;
    int b = static_cast<int>(ev.b);
    // Zero in both coordinates is taken as "position not known", and the system's cursor position
    // is read instead.
    if (ptr_.x == 0 && ptr_.y == 0) vlm_cursor_pos(&ptr_.x, &ptr_.y);
    macPointer::buttonAnswer a = ptr_.button(ev.t == "d", b, clock_.now());
    vlm_mouse(a.kind, b, ptr_.x, ptr_.y, a.clicks, ptr_.flags);
  } else if (ev.t == "w") {
    vlm_scroll(scrollLines(ev.dy), ptr_.flags);
  } else if (ev.t == "kd" || ev.t == "ku") {
    std::optional<int> code = keyCode(ev.c);
    if (!code) return;
    bool down = ev.t == "kd";
    // The flags change before the key is sent, so a modifier's own press already carries its bit
    // and its release goes out without it.
    ptr_.flags = modifierFlags(ptr_.flags, ev.c, down);
    vlm_key(*code, down ? 1 : 0, ptr_.flags);
  } else if (ev.t == "text") {
    // Text over the limit is dropped whole, not cut short.
    if (ev.s.size() > maxTextBytes) return;
    for (const std::string& piece : splitLines(ev.s)) {
      if (piece == "\n") {
        // Line breaks are sent as the Return key, with no flags, so that a modifier still held
        // does not alter them.
        vlm_key(returnKey, 1, 0);
        vlm_key(returnKey, 0, 0);
        continue;
      }
      std::u16string units = utf16Of(piece);
      // The length counts UTF-16 units, so a character outside the basic plane counts as two.
      vlm_type(reinterpret_cast<const std::uint16_t*>(units.data()), static_cast<int>(units.size()));
    }
  }
}

}  // namespace vlm
