// RFC 3339 time stamps of signed commands: any input parses or is refused without undefined
// behaviour, and a parsed time, moved by its offset, falls on the date and time written (years
// beyond what a time point holds: in order with the times inside).
#include <chrono>
#include <string>

#include "agent/lib/times.h"
#include "fuzz/check.h"

namespace {

int number(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[at + i] - '0');
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  std::string_view in = vlm::fuzz::text(data, size);
  auto t = vlm::parseRFC3339(in);
  if (!t) return 0;

  // Accepted, so the shape is YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM).
  FUZZ_CHECK(in.size() >= 20);
  std::size_t at = 19;
  std::int64_t ns = 0, scale = 100'000'000;
  if (in[at] == '.') {
    for (++at; at < in.size() && in[at] >= '0' && in[at] <= '9'; ++at, scale /= 10) ns += (in[at] - '0') * scale;
  }
  minutes offset{0};
  if (in[at] != 'Z') {
    FUZZ_CHECK(in.size() == at + 6 && (in[at] == '+' || in[at] == '-'));
    offset = minutes(number(in, at + 1, 2) * 60 + number(in, at + 4, 2));
    if (in[at] == '-') offset = -offset;
  } else {
    FUZZ_CHECK(in.size() == at + 1);
  }

  // A time point spans about 1678-2262: stamps at or past those years only keep their order.
  int y = number(in, 0, 4);
  if (y >= 2262) {
    FUZZ_CHECK(*t >= sys_days{year{2261} / 12 / 30});
    return 0;
  }
  if (y <= 1678) {
    FUZZ_CHECK(*t <= sys_days{year{1679} / 1 / 2});
    return 0;
  }

  auto local = *t + offset;
  auto day = floor<days>(local);
  year_month_day date{day};
  hh_mm_ss clock{local - day};
  FUZZ_CHECK(static_cast<int>(date.year()) == y);
  FUZZ_CHECK(static_cast<unsigned>(date.month()) == static_cast<unsigned>(number(in, 5, 2)));
  FUZZ_CHECK(static_cast<unsigned>(date.day()) == static_cast<unsigned>(number(in, 8, 2)));
  FUZZ_CHECK(clock.hours().count() == number(in, 11, 2));
  FUZZ_CHECK(clock.minutes().count() == number(in, 14, 2));
  FUZZ_CHECK(clock.seconds().count() == number(in, 17, 2));
  FUZZ_CHECK(duration_cast<nanoseconds>(clock.subseconds()).count() == ns);
  return 0;
}
