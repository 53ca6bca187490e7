/*
 * Converts between RFC 3339 text and system clock moments. Parsing moves one cursor through the
 * text from left to right, each helper advancing it past what it accepted; range checks on the
 * date and time follow once the whole text has matched. The result is computed in whole seconds
 * first, and fromSeconds then clamps it and adds the fraction. Formatting goes the other way and
 * drops the fraction.
 */
#include "agent/lib/times.h"

#include <ctime>

#include <fmt/format.h>

namespace vlm {

namespace {

// Reads exactly `n` decimal digits at `at`.
bool digits(std::string_view s, std::size_t& at, std::size_t n, int& out) {
  // On failure neither `at` nor `out` is changed.
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[at + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  at += n;
  out = v;
  return true;
}

// `t` plus `frac` on the system clock. Moments the clock cannot hold (before 1678 or after 2262
// with its nanoseconds) become its earliest or latest moment, which keeps every comparison with a
// moment it can hold right.
std::chrono::system_clock::time_point fromSeconds(std::chrono::sys_seconds t, std::chrono::nanoseconds frac) {
  using namespace std::chrono;
  using Point = system_clock::time_point;
  // The one-second margin at both ends keeps the conversion in range and leaves room for `frac`,
  // which is under a second.
  constexpr auto lowest = floor<seconds>(Point::min()).time_since_epoch() + seconds(1);
  constexpr auto highest = floor<seconds>(Point::max()).time_since_epoch() - seconds(1);
  if (t.time_since_epoch() < lowest) return Point::min();
  if (t.time_since_epoch() > highest) return Point::max();
  return Point(duration_cast<system_clock::duration>(t.time_since_epoch()) +
               duration_cast<system_clock::duration>(frac));
}

bool expect(std::string_view s, std::size_t& at, char c) {
  if (at >= s.size() || s[at] != c) return false;
  ++at;
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  std::size_t at = 0;
  int y, mo, d, h, mi, sec;
  // The chain stops at the first mismatch, so the numbers are used only after all six have been
  // read.
  if (!digits(s, at, 4, y) || !expect(s, at, '-') || !digits(s, at, 2, mo) || !expect(s, at, '-') ||
      !digits(s, at, 2, d) || !expect(s, at, 'T') || !digits(s, at, 2, h) || !expect(s, at, ':') ||
      !digits(s, at, 2, mi) || !expect(s, at, ':') || !digits(s, at, 2, sec))
    return std::nullopt;
  nanoseconds frac{0};
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t start = at;
    // The first digit counts 100,000,000 ns and each later one a tenth of that: ".25" gives
    // 250,000,000. After nine digits the scale is 0, so further digits are accepted without
    // effect.
    std::int64_t ns = 0, scale = 100'000'000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      ns += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
    frac = nanoseconds(ns);
  }
  minutes offset{0};
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int sign = s[at] == '+' ? 1 : -1;
    ++at;
    int oh, om;
    if (!digits(s, at, 2, oh) || !expect(s, at, ':') || !digits(s, at, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The sign covers hours and minutes alike: "-03:30" is -210 minutes. The offset is later
    // subtracted to reach UTC, so 08:00 at "+02:00" becomes 06:00.
    offset = minutes(sign * (oh * 60 + om));
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  // A leap second written as :60 is refused here.
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!date.ok()) return std::nullopt;
  // Counted in seconds, which hold every year from 0000 to 9999; the clock's own unit does not.
  sys_seconds t = sys_days(date) + hours(h) + minutes(mi) + seconds(sec) - offset;
  return fromSeconds(t, frac);
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  // Rounding down, not towards zero, keeps moments before 1970 right: half a second before the
  // epoch prints as 23:59:59 of the previous day.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace vlm
