// Support-server messages: any line parses or is refused; what parses names a known type with what
// that type needs, and every text shown to the person is clean and within its length.
#include <string>

#include "agent/base/patterns.h"
#include "agent/lib/text.h"
#include "agent/sos/sos.h"
#include "fuzz/check.h"

namespace {

// Code points, a stray byte counting as one.
std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::uint32_t cp;
    std::size_t len = vlm::decodeUtf8(s, i, cp);
    i += len == 0 ? 1 : len;
  }
  return n;
}

bool clean(std::string_view s, std::size_t max) {
  for (char c : s)
    if ((static_cast<unsigned char>(c) < 0x20) || c == 0x7f) return false;
  return characters(s) <= max && vlm::trimSpace(s).size() == s.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = vlm::fuzz::text(data, size);
  auto m = vlm::parseSOS(in);
  if (!m) return 0;
  const std::string& t = m->type;
  FUZZ_CHECK(t == "code" || t == "ask" || t == "remote_start" || t == "elevate" || t == "install" || t == "handover");
  FUZZ_CHECK(!m->technician.empty() && clean(m->technician, 80));
  FUZZ_CHECK(clean(m->client, 120) && clean(m->phone, 30));
  if (t == "remote_start") FUZZ_CHECK(!m->session.empty() && !m->ticket.empty());
  if (t == "elevate") FUZZ_CHECK(vlm::matches(vlm::Pattern::sosResume, m->resume));
  if (t == "install") FUZZ_CHECK(vlm::matches(vlm::Pattern::enrollToken, m->token) && !m->client.empty());
  // Cleaning what is clean changes nothing.
  FUZZ_CHECK(vlm::sosClean(m->technician, 80) == m->technician);
  return 0;
}
