// Line and word splitting for the tool parsers of the inventory readers (the general helpers are
// in agent/lib/text.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/lib/text.h"

namespace vlm::inventory {

// trimSpace as an owned text.
inline std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

// The lines of `text` without their line breaks (a final break gives no empty last line).
inline std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The words of a line, separated by blanks and tabs.
using vlm::fields;

}  // namespace vlm::inventory
