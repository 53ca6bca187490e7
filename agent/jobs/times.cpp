#include "agent/jobs/times.h"

namespace vlm {

namespace {

// Reads exactly `n` decimal digits at `at`.
bool digits(std::string_view s, std::size_t& at, std::size_t n, int& out) {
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
  if (!digits(s, at, 4, y) || !expect(s, at, '-') || !digits(s, at, 2, mo) || !expect(s, at, '-') ||
      !digits(s, at, 2, d) || !expect(s, at, 'T') || !digits(s, at, 2, h) || !expect(s, at, ':') ||
      !digits(s, at, 2, mi) || !expect(s, at, ':') || !digits(s, at, 2, sec))
    return std::nullopt;
  nanoseconds frac{0};
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t start = at;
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
    offset = minutes(sign * (oh * 60 + om));
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!date.ok()) return std::nullopt;
  // In whole seconds first: every year 0000-9999 fits. The time point (nanoseconds) spans about
  // 1678-2262, so a stamp outside that stands at its edge, which keeps it in order with every time
  // the agent compares it with (a deadline in 9999 is still ahead).
  sys_seconds t = sys_days(date) + hours(h) + minutes(mi) + seconds(sec) - offset;
  constexpr sys_seconds earliest = sys_days{year{1678} / 1 / 1};
  constexpr sys_seconds latest = sys_days{year{2262} / 1 / 1};
  if (t < earliest) return time_point_cast<system_clock::duration>(earliest);
  if (t >= latest) return time_point_cast<system_clock::duration>(latest);
  return time_point_cast<system_clock::duration>(t) + frac;
}

}  // namespace vlm
