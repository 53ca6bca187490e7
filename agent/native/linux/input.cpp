// Input through XTest: pointer moves and buttons, wheel lines as buttons 4 and 5, keys of the key
// table by their evdev scan codes (an X keycode is the scan code + 8), and text typed through the
// keyboard map, with a spare keycode bound to each character the map lacks.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "agent/native/linux/testing.h"
#include "agent/native/linux/x11.h"
#include "agent/native/vlm.h"

namespace vlm::x11 {
namespace {

// Key codes of the key table (the viewer's key names as the session layer numbers them) to evdev
// scan codes.
const std::map<int, int>& scanCodes() {
  static const std::map<int, int> table = {
      {0, KEY_A},          {1, KEY_S},          {2, KEY_D},          {3, KEY_F},         {4, KEY_H},
      {5, KEY_G},          {6, KEY_Z},          {7, KEY_X},          {8, KEY_C},         {9, KEY_V},
      {10, KEY_102ND},     {11, KEY_B},         {12, KEY_Q},         {13, KEY_W},        {14, KEY_E},
      {15, KEY_R},         {16, KEY_Y},         {17, KEY_T},         {18, KEY_1},        {19, KEY_2},
      {20, KEY_3},         {21, KEY_4},         {22, KEY_6},         {23, KEY_5},        {24, KEY_EQUAL},
      {25, KEY_9},         {26, KEY_7},         {27, KEY_MINUS},     {28, KEY_8},        {29, KEY_0},
      {30, KEY_RIGHTBRACE}, {31, KEY_O},        {32, KEY_U},         {33, KEY_LEFTBRACE}, {34, KEY_I},
      {35, KEY_P},         {36, KEY_ENTER},     {37, KEY_L},         {38, KEY_J},        {39, KEY_APOSTROPHE},
      {40, KEY_K},         {41, KEY_SEMICOLON}, {42, KEY_BACKSLASH}, {43, KEY_COMMA},    {44, KEY_SLASH},
      {45, KEY_N},         {46, KEY_M},         {47, KEY_DOT},       {48, KEY_TAB},      {49, KEY_SPACE},
      {50, KEY_GRAVE},     {51, KEY_BACKSPACE}, {53, KEY_ESC},       {54, KEY_RIGHTMETA}, {55, KEY_LEFTMETA},
      {56, KEY_LEFTSHIFT}, {57, KEY_CAPSLOCK},  {58, KEY_LEFTALT},   {59, KEY_LEFTCTRL}, {60, KEY_RIGHTSHIFT},
      {61, KEY_RIGHTALT},  {62, KEY_RIGHTCTRL}, {65, KEY_KPDOT},     {67, KEY_KPASTERISK}, {69, KEY_KPPLUS},
      {71, KEY_NUMLOCK},   {75, KEY_KPSLASH},   {76, KEY_KPENTER},   {78, KEY_KPMINUS},  {81, KEY_KPEQUAL},
      {82, KEY_KP0},       {83, KEY_KP1},       {84, KEY_KP2},       {85, KEY_KP3},      {86, KEY_KP4},
      {87, KEY_KP5},       {88, KEY_KP6},       {89, KEY_KP7},       {91, KEY_KP8},      {92, KEY_KP9},
      {96, KEY_F5},        {97, KEY_F6},        {98, KEY_F7},        {99, KEY_F3},       {100, KEY_F8},
      {101, KEY_F9},       {103, KEY_F11},      {105, KEY_F13},      {107, KEY_F14},     {109, KEY_F10},
      {111, KEY_F12},      {113, KEY_F15},      {114, KEY_INSERT},   {115, KEY_HOME},    {116, KEY_PAGEUP},
      {117, KEY_DELETE},   {118, KEY_F4},       {119, KEY_END},      {120, KEY_F2},      {121, KEY_PAGEDOWN},
      {122, KEY_F1},       {123, KEY_LEFT},     {124, KEY_RIGHT},    {125, KEY_DOWN},    {126, KEY_UP},
  };
  return table;
}

constexpr int evdevToX = 8;

// The four modifiers of the flags, each with the key that sets it when it must be added.
struct modifier {
  std::uint64_t flag;
  KeySym key;
};
constexpr modifier modifiers[] = {
    {VLM_FLAG_SHIFT, XK_Shift_L},
    {VLM_FLAG_CONTROL, XK_Control_L},
    {VLM_FLAG_OPTION, XK_Alt_L},
    {VLM_FLAG_COMMAND, XK_Super_L},
};

// The modifier mask bit that a keycode sets, 0 when none.
unsigned maskOf(XModifierKeymap* map, KeyCode code) {
  for (int m = 0; m < 8; m++)
    for (int k = 0; k < map->max_keypermod; k++)
      if (code != 0 && map->modifiermap[m * map->max_keypermod + k] == code) return 1u << m;
  return 0;
}

// Makes the server's modifier state match `flags` for the next events, by pressing the missing
// modifiers and lifting the extra ones; restore() puts the keys back as they were.
class flagScope {
 public:
  flagScope(Display* dpy, std::uint64_t flags) : dpy_(dpy) {
    XModifierKeymap* map = XGetModifierMapping(dpy);
    if (!map) return;
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned state = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &state);
    char keys[32] = {};
    XQueryKeymap(dpy, keys);
    for (const modifier& m : modifiers) {
      KeyCode code = XKeysymToKeycode(dpy, m.key);
      unsigned mask = maskOf(map, code);
      if (!mask) continue;
      bool want = flags & m.flag, have = state & mask;
      if (want && !have) {
        XTestFakeKeyEvent(dpy, code, True, 0);
        changed_.push_back({code, true});
      } else if (!want && have) {
        for (int k = 0; k < map->max_keypermod; k++) {
          KeyCode held = map->modifiermap[std::countr_zero(mask) * map->max_keypermod + k];
          if (held && (keys[held / 8] & (1 << (held % 8)))) {
            XTestFakeKeyEvent(dpy, held, False, 0);
            changed_.push_back({held, false});
          }
        }
      }
    }
    XFreeModifiermap(map);
  }
  ~flagScope() {
    for (auto it = changed_.rbegin(); it != changed_.rend(); ++it) XTestFakeKeyEvent(dpy_, it->code, !it->pressed, 0);
  }

 private:
  struct change {
    KeyCode code;
    bool pressed;
  };
  Display* dpy_;
  std::vector<change> changed_;
};

bool isModifierKey(int code) { return code >= 54 && code <= 62 && code != 57; }

int toInt(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::clamp(v, -1e6, 1e6));
}

// ---- Text ----

// The keyboard map, and the spare keycodes lent to characters it lacks (least recently used
// first). A lent keycode keeps its character until another one needs it, so that a client that
// reads the map late still finds it.
struct keyboard {
  int minCode = 0, maxCode = 0, perCode = 0;
  std::vector<KeySym> syms;
  std::vector<KeyCode> spares;             // unused keycodes, in order of last use
  std::map<KeySym, KeyCode> lent;
  bool loaded = false;
};
keyboard kbd;
std::vector<int> chunkSizes;

void loadKeyboard(Display* dpy) {
  XDisplayKeycodes(dpy, &kbd.minCode, &kbd.maxCode);
  int count = kbd.maxCode - kbd.minCode + 1;
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(kbd.minCode), count, &kbd.perCode);
  if (!syms) return;
  kbd.syms.assign(syms, syms + static_cast<std::size_t>(count) * kbd.perCode);
  XFree(syms);
  if (!kbd.loaded) {
    for (int c = kbd.minCode; c <= kbd.maxCode; c++) {
      const KeySym* s = &kbd.syms[static_cast<std::size_t>(c - kbd.minCode) * kbd.perCode];
      if (std::all_of(s, s + kbd.perCode, [](KeySym k) { return k == NoSymbol; })) {
        kbd.spares.push_back(static_cast<KeyCode>(c));
      }
    }
    kbd.loaded = true;
  }
}

// Where `sym` is on the map without a lent keycode: the keycode and whether Shift is needed.
bool findKey(KeySym sym, KeyCode& code, bool& shift) {
  for (int c = kbd.minCode; c <= kbd.maxCode; c++) {
    const KeySym* s = &kbd.syms[static_cast<std::size_t>(c - kbd.minCode) * kbd.perCode];
    for (int level = 0; level < std::min(2, kbd.perCode); level++) {
      if (s[level] == sym) {
        code = static_cast<KeyCode>(c);
        shift = level == 1;
        return true;
      }
    }
  }
  return false;
}

KeyCode lend(Display* dpy, KeySym sym) {
  if (auto it = kbd.lent.find(sym); it != kbd.lent.end()) {
    auto pos = std::find(kbd.spares.begin(), kbd.spares.end(), it->second);
    if (pos != kbd.spares.end()) std::rotate(pos, pos + 1, kbd.spares.end());
    return it->second;
  }
  if (kbd.spares.empty()) return 0;
  KeyCode code = kbd.spares.front();
  std::rotate(kbd.spares.begin(), kbd.spares.begin() + 1, kbd.spares.end());
  std::erase_if(kbd.lent, [&](const auto& e) { return e.second == code; });
  // The same character on both levels, so that a held Shift does not change it.
  std::vector<KeySym> row(static_cast<std::size_t>(std::max(kbd.perCode, 2)), NoSymbol);
  row[0] = row[1] = sym;
  XChangeKeyboardMapping(dpy, code, static_cast<int>(row.size()), row.data(), 1);
  XSync(dpy, False);
  kbd.lent[sym] = code;
  return code;
}

KeySym keysymOf(std::uint32_t cp) {
  if (cp == '\n' || cp == '\r') return XK_Return;
  if (cp == '\t') return XK_Tab;
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return NoSymbol;
  if (cp < 0x100) return cp;  // Latin-1 keysyms are the code points
  return 0x01000000 | cp;
}

void typeChar(Display* dpy, std::uint32_t cp) {
  KeySym sym = keysymOf(cp);
  if (sym == NoSymbol) return;
  KeyCode code = 0;
  bool shift = false;
  if (auto it = kbd.lent.find(sym); it != kbd.lent.end()) {
    code = lend(dpy, sym);
  } else if (!findKey(sym, code, shift)) {
    code = lend(dpy, sym);
  }
  if (!code) return;
  flagScope scope(dpy, shift ? VLM_FLAG_SHIFT : 0);
  XTestFakeKeyEvent(dpy, code, True, 0);
  XTestFakeKeyEvent(dpy, code, False, 0);
}

}  // namespace

std::vector<int> lastTypeChunks() {
  auto guard = lock();
  return chunkSizes;
}

}  // namespace vlm::x11

using namespace vlm::x11;

extern "C" {

int vlm_can_input(void) {
  auto guard = lock();
  Display* dpy = display();
  int ev = 0, er = 0, major = 0, minor = 0;
  return dpy && XTestQueryExtension(dpy, &ev, &er, &major, &minor);
}

// XTest needs no grant beyond the connection itself.
void vlm_ask_input(void) {}

void vlm_cursor_pos(double* x, double* y) {
  *x = 0;
  *y = 0;
  auto guard = lock();
  Display* dpy = display();
  if (!dpy) return;
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned state = 0;
  if (XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &state)) {
    *x = rx - mainOrigin().x;
    *y = ry - mainOrigin().y;
  }
}

void vlm_mouse(int kind, int button, double x, double y, int clicks, std::uint64_t flags) {
  (void)clicks;  // X has no click state: clients count clicks from the times of the presses
  auto guard = lock();
  Display* dpy = display();
  if (!dpy) return;
  static constexpr unsigned xButton[] = {1, 2, 3};  // left, middle, right
  if ((kind == VLM_MOUSE_DOWN || kind == VLM_MOUSE_UP) && (button < 0 || button > 2)) return;
  {
    flagScope scope(dpy, flags);
    XTestFakeMotionEvent(dpy, -1, toInt(x) + mainOrigin().x, toInt(y) + mainOrigin().y, 0);
    if (kind == VLM_MOUSE_DOWN || kind == VLM_MOUSE_UP) {
      XTestFakeButtonEvent(dpy, xButton[button], kind == VLM_MOUSE_DOWN, 0);
    }
  }
  XFlush(dpy);
}

void vlm_key(int code, int down, std::uint64_t flags) {
  auto it = scanCodes().find(code);
  if (it == scanCodes().end()) return;
  auto guard = lock();
  Display* dpy = display();
  if (!dpy) return;
  auto xcode = static_cast<unsigned>(it->second + evdevToX);
  if (isModifierKey(code)) {
    XTestFakeKeyEvent(dpy, xcode, down != 0, 0);
  } else {
    flagScope scope(dpy, flags);
    XTestFakeKeyEvent(dpy, xcode, down != 0, 0);
  }
  XFlush(dpy);
}

void vlm_scroll(int lines, std::uint64_t flags) {
  auto guard = lock();
  Display* dpy = display();
  if (!dpy || lines == 0) return;
  unsigned button = lines < 0 ? 5 : 4;  // 5 turns the wheel towards the end of the content
  int n = std::min(std::abs(lines), 100);
  {
    flagScope scope(dpy, flags);
    for (int i = 0; i < n; i++) {
      XTestFakeButtonEvent(dpy, button, True, 0);
      XTestFakeButtonEvent(dpy, button, False, 0);
    }
  }
  XFlush(dpy);
}

void vlm_type(const std::uint16_t* units, int count) {
  constexpr int chunk = 16;
  auto guard = lock();
  chunkSizes.clear();
  Display* dpy = display();
  if (!dpy || !units || count <= 0) return;
  loadKeyboard(dpy);
  if (kbd.syms.empty()) return;
  for (int start = 0; start < count;) {
    int end = std::min(start + chunk, count);
    // A surrogate pair stays in one chunk.
    if (end < count && end - start > 1 && units[end - 1] >= 0xD800 && units[end - 1] < 0xDC00) end--;
    for (int i = start; i < end; i++) {
      std::uint32_t cp = units[i];
      if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < end && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        i++;
      } else if (cp >= 0xD800 && cp < 0xE000) {
        cp = 0xFFFD;
      }
      typeChar(dpy, cp);
    }
    XSync(dpy, False);
    chunkSizes.push_back(end - start);
    start = end;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void vlm_input_reset(void) {
  auto guard = lock();
  if (kbd.lent.empty()) return;
  Display* dpy = display();
  if (!dpy) return;
  // Each lent keycode goes back to having no symbol, as it was before it was lent.
  std::vector<KeySym> none(static_cast<std::size_t>(std::max(kbd.perCode, 2)), NoSymbol);
  for (const auto& [sym, code] : kbd.lent) XChangeKeyboardMapping(dpy, code, static_cast<int>(none.size()), none.data(), 1);
  XSync(dpy, False);
  kbd.lent.clear();
  kbd.loaded = false;
  kbd.spares.clear();
}

}  // extern "C"
