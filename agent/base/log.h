// The one log writer: "2024-05-01 13:45:10Z message" lines to standard error, or appended to
// agent.log in the data directory (rotated strictly above 1 MiB into one older generation).
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace vlm {

// Rotation threshold of agent.log in bytes: a larger file is moved to "agent.log.1" first.
inline constexpr std::uintmax_t logRotateBytes = 1'048'576;

// Switches the process's log to agent.log in the data directory (the launchd-started service and
// the session process do this); before it, lines go to standard error.
void logToFile();
bool loggingToFile();

// Writes one complete line; control characters in the message are written as escapes (see
// escapeControls), so a message is always exactly one line. Never fails and never blocks on anything but its own lock and the file.
void logLine(std::string_view message);

// Formats the message with {fmt} and writes it as one line.
template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vlm
