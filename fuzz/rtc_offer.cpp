// Random signalling messages and offers: parseRTC either refuses with one of its texts or gives a
// message of a kind the link answers; the candidate filter keeps only UDP candidates the connection
// may use, never more than its limit, and leaves every other line as it was; the video an offer asks
// for always names one of its own m-lines.
#include <string>

#include "agent/session/remote_direct.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm;
  std::string_view in = fuzz::text(data, size);

  auto m = parseRTC(in);
  if (m) {
    FUZZ_CHECK(m->kind == "bye" || m->kind == "probe_bye" || m->kind == "offer" || m->kind == "probe");
    FUZZ_CHECK(validICE(m->ice).size() <= directLimits::iceServers);
  } else {
    const std::string& e = m.error().message();
    FUZZ_CHECK(e == "too long" || e == "not a signalling message" || e == "not an offer for a data channel" ||
               e == "unknown kind");
  }

  // The input as an SDP of its own.
  std::string out = filterCandidates(in, [](const sdpCandidate& c) { return candidateIP(c.address, false); });
  FUZZ_CHECK(out.size() <= in.size());
  std::size_t kept = 0;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t nl = out.find('\n', at);
    std::string_view line = std::string_view(out).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? out.size() : nl + 1;
    if (!line.starts_with("a=candidate:")) continue;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto c = parseCandidate(line);
    FUZZ_CHECK(c.has_value());
    FUZZ_CHECK(c->address.ends_with(".local") || candidateIP(c->address, false));
    ++kept;
  }
  FUZZ_CHECK(kept <= directLimits::remoteCandidates);

  if (auto v = videoOffered(in)) {
    FUZZ_CHECK(v->mline >= 0 && v->payload >= 0 && v->twccId >= 0 && v->twccId < 15);
  }
  for (const std::string& p : cutBinary(in)) FUZZ_CHECK(p.size() <= directLimits::channelMessage);
  return 0;
}
