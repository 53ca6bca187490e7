// The `mac-ui` process: one dialog window per process, its answer as one line on standard output.
#include <charconv>
#include <ostream>
#include <string>
#include <string_view>

#include "agent/lib/text.h"
#include "agent/native/vlm.h"
#include "agent/services/macui.h"

namespace vlm {

namespace {

constexpr int askSeconds = 40;

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t n = decodeUtf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Argument `i`: none when missing or not valid UTF-8.
const char* text(const std::vector<std::string>& args, std::size_t i) {
  if (i >= args.size() || !validUtf8(args[i])) return nullptr;
  return args[i].c_str();
}

// Argument `i` as a decimal number; 0 when missing or not a number.
int number(const std::vector<std::string>& args, std::size_t i) {
  if (i >= args.size()) return 0;
  int v = 0;
  const std::string& s = args[i];
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

}  // namespace

toastKind toastKindOf(std::string_view word) {
  if (word == "lost") return {1, 8};
  if (word == "failed") return {2, 8};
  if (word == "disconnecting") return {3, 5};
  return {0, 5};
}

int macUICommand(const std::vector<std::string>& args, std::ostream& out) {
  std::string_view command = args.empty() ? "" : std::string_view(args[0]);
  if (command == "ask") {
    int answer = vlm_ui_ask(text(args, 1), askSeconds);
    out << (answer == 1 ? "accept" : answer == 2 ? "timeout" : "decline") << "\n" << std::flush;
    return 0;
  }
  if (command == "lock") {
    // Locked, or at least the display turned off: either way the request is done.
    (void)vlm_ui_lock();
    return 0;
  }
  if (command == "badge") return vlm_ui_badge() == 0 ? 0 : 1;
  if (command == "toast") {
    const char* kindWord = text(args, 1);
    toastKind k = toastKindOf(kindWord ? kindWord : "");
    return vlm_ui_toast(text(args, 2), k.number, k.seconds) == 0 ? 0 : 1;
  }
  if (command == "oncall") {
    int hung = vlm_ui_oncall(text(args, 1));
    if (hung == 1) {
      out << "hangup\n" << std::flush;
      return 0;
    }
    return 1;
  }
  if (command == "overlay")
    return vlm_ui_overlay(number(args, 1), number(args, 2), number(args, 3), number(args, 4)) == 0 ? 0 : 1;
  return 2;
}

}  // namespace vlm
