// RFC 3339 time stamps.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vlm {

// Parses "2024-05-01T08:00:00Z", with optional fractional seconds and a numeric offset in place of
// "Z". None when the text is not such a time stamp or names a day or time that does not exist.
// Every year from 0001 to 9999 reads; a moment beyond what the system clock holds (about 1678 to
// 2262) comes back as its earliest or latest moment.
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);

// A moment as RFC 3339 in UTC with whole seconds, for example "2024-05-01T08:00:00Z".
std::string rfc3339(std::chrono::system_clock::time_point t);

}  // namespace vlm
