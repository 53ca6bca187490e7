#include "agent/session/remote_direct.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>


namespace vlm {

namespace {

constexpr const char* tooLong = "too long";
constexpr const char* notSignalling = "not a signalling message";
constexpr const char* notDataOffer = "not an offer for a data channel";
constexpr const char* unknownKind = "unknown kind";

// An address as 16 bytes, IPv4 in the IPv4-mapped form, so that one set of prefix checks serves both.
struct ip16 {
  std::array<std::uint8_t, 16> b{};
  bool v4 = false;
};

std::optional<ip16> parseIP(std::string_view text) {
  // Zone indexes ("fe80::1%en0") name an interface, not an address.
  if (auto pct = text.find('%'); pct != std::string_view::npos) text = text.substr(0, pct);
  if (text.empty() || text.size() > 45) return std::nullopt;
  std::string s(text);
  ip16 ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(&ip.b[12], &a4, 4);
    ip.v4 = true;
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  std::memcpy(ip.b.data(), &a6, 16);
  // An IPv4-mapped IPv6 address is that IPv4 address.
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  ip.v4 = std::memcmp(ip.b.data(), mapped, 12) == 0;
  return ip;
}

// Whether the address lies in prefix/bits; an IPv4 prefix is given as its four bytes.
bool in4(const ip16& ip, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int bits) {
  if (!ip.v4) return false;
  std::uint32_t addr = std::uint32_t(ip.b[12]) << 24 | std::uint32_t(ip.b[13]) << 16 | std::uint32_t(ip.b[14]) << 8 | ip.b[15];
  std::uint32_t net = std::uint32_t(a) << 24 | std::uint32_t(b) << 16 | std::uint32_t(c) << 8 | d;
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
  return (addr & mask) == (net & mask);
}

bool in6(const ip16& ip, std::initializer_list<std::uint8_t> prefix, int bits) {
  if (ip.v4) return false;
  std::array<std::uint8_t, 16> p{};
  std::copy(prefix.begin(), prefix.end(), p.begin());
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((ip.b[byte] >> bit) & 1) != ((p[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool loopback(const ip16& ip) { return in4(ip, 127, 0, 0, 0, 8) || (!ip.v4 && in6(ip, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128)); }
bool unspecified(const ip16& ip) { return in4(ip, 0, 0, 0, 0, 32) || in6(ip, {}, 128); }
bool multicast(const ip16& ip) { return in4(ip, 224, 0, 0, 0, 4) || in6(ip, {0xff}, 8); }
bool linkLocal(const ip16& ip) { return in4(ip, 169, 254, 0, 0, 16) || in6(ip, {0xfe, 0x80}, 10); }
bool broadcast(const ip16& ip) { return in4(ip, 255, 255, 255, 255, 32); }

bool isPrivate(const ip16& ip) {
  return in4(ip, 10, 0, 0, 0, 8) || in4(ip, 172, 16, 0, 0, 12) || in4(ip, 192, 168, 0, 0, 16) || in6(ip, {0xfc}, 7);
}

bool urlClean(std::string_view u) {
  return u.size() <= directLimits::iceTextMax && u.find_first_of(" \r\n") == std::string_view::npos;
}

bool isTurn(std::string_view u) { return u.starts_with("turn:") || u.starts_with("turns:"); }

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Result<rtcMsg> parseRTC(std::string_view bytes) {
  if (bytes.size() > directLimits::signallingMax) return fail(tooLong);
  rtcMsg m;
  if (json::decode(bytes, m) || m.t != "rtc") return fail(notSignalling);
  if (m.kind == "bye" || m.kind == "probe_bye") return m;
  if (m.kind == "offer" || m.kind == "probe") {
    if (!m.sdp.starts_with("v=0") || m.sdp.find("a=fingerprint:") == std::string::npos ||
        m.sdp.find("m=application") == std::string::npos)
      return fail(notDataOffer);
    return m;
  }
  return fail(unknownKind);
}

std::vector<iceServer> validICE(const std::vector<iceServer>& servers) {
  std::vector<iceServer> out;
  for (const iceServer& s : servers) {
    if (out.size() >= directLimits::iceServers) break;
    iceServer kept;
    bool turn = false;
    for (const std::string& u : s.urls) {
      if (!urlClean(u)) continue;
      if (!(u.starts_with("stun:") || isTurn(u))) continue;
      turn = turn || isTurn(u);
      kept.urls.push_back(u);
    }
    if (kept.urls.empty()) continue;
    if (s.username.size() > directLimits::iceTextMax || s.credential.size() > directLimits::iceTextMax) continue;
    if (turn) {
      if (s.username.empty() || s.credential.empty()) continue;
      kept.username = s.username;
      kept.credential = s.credential;
    }
    out.push_back(std::move(kept));
  }
  return out;
}

directSettings settingsFor(const rtcMsg& m) {
  using namespace directLimits;
  directSettings s;
  s.ice = validICE(m.ice);
  s.hasServers = !s.ice.empty();
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); };
  s.disconnected = ms(s.hasServers ? iceDisconnectedServers : iceDisconnectedLocal);
  s.failed = ms(s.hasServers ? iceFailedServers : iceFailedLocal);
  s.keepAlive = ms(s.hasServers ? keepAliveServers : keepAliveLocal);
  s.answerDeadline = ms(s.hasServers ? answerServers : answerLocal);
  return s;
}

bool directIP(std::string_view address) {
  auto ip = parseIP(address);
  if (!ip || loopback(*ip)) return false;
  return isPrivate(*ip) || linkLocal(*ip) || in4(*ip, 100, 64, 0, 0, 10);
}

bool candidateIP(std::string_view address, bool hasServers) {
  if (directIP(address)) return true;
  if (!hasServers) return false;
  auto ip = parseIP(address);
  if (!ip) return false;
  if (loopback(*ip) || unspecified(*ip) || multicast(*ip) || linkLocal(*ip) || broadcast(*ip)) return false;
  if (in4(*ip, 192, 0, 2, 0, 24) || in4(*ip, 198, 51, 100, 0, 24) || in4(*ip, 203, 0, 113, 0, 24) ||
      in6(*ip, {0x20, 0x01, 0x0d, 0xb8}, 32) || in4(*ip, 0, 0, 0, 0, 8) || in4(*ip, 240, 0, 0, 0, 4))
    return false;
  return true;
}

std::string pathKind(std::string_view localType, std::string_view localAddress, std::string_view remoteType,
                     std::string_view remoteAddress) {
  if (localType == "relay" || remoteType == "relay") return "turn";
  if (directIP(localAddress) && (directIP(remoteAddress) || remoteAddress.ends_with(".local"))) return "lan";
  return "internet";
}

std::optional<sdpCandidate> parseCandidate(std::string_view line) {
  // a=candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ...
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (!line.starts_with("candidate:")) return std::nullopt;
  line.remove_prefix(10);
  std::vector<std::string_view> f;
  while (!line.empty() && f.size() < 8) {
    auto sp = line.find(' ');
    std::string_view word = line.substr(0, sp);
    if (!word.empty()) f.push_back(word);
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  }
  if (f.size() < 8 || f[6] != "typ") return std::nullopt;
  sdpCandidate c;
  c.transport = std::string(f[2]);
  c.address = std::string(f[4]);
  c.type = std::string(f[7]);
  int port = 0;
  for (char ch : f[5]) {
    if (ch < '0' || ch > '9' || port > 65535) return std::nullopt;
    port = port * 10 + (ch - '0');
  }
  if (port > 65535 || f[5].empty()) return std::nullopt;
  c.port = port;
  return c;
}

std::string filterCandidates(std::string_view sdp, const std::function<bool(const sdpCandidate&)>& keep, std::size_t most) {
  std::string out;
  out.reserve(sdp.size());
  std::size_t taken = 0;
  while (!sdp.empty()) {
    auto nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl == std::string_view::npos ? sdp.size() : nl + 1);
    sdp.remove_prefix(line.size());
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (bare.starts_with("a=candidate:")) {
      auto c = parseCandidate(bare);
      bool ok = c && taken < most && equalsNoCase(c->transport, "udp") && c->address.size() <= 255 &&
                (c->address.ends_with(".local") ? c->type == "host" : keep(*c));
      if (!ok) continue;
      ++taken;
    }
    out += line;
  }
  return out;
}

namespace {

// The lines of an SDP without their line ends.
std::vector<std::string_view> sdpLines(std::string_view sdp) {
  std::vector<std::string_view> lines;
  while (!sdp.empty()) {
    auto nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view() : sdp.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

int leadingNumber(std::string_view s) {
  int n = 0, digits = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || digits > 5) break;
    n = n * 10 + (c - '0');
    ++digits;
  }
  return digits ? n : -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<offeredVideo> videoOffered(std::string_view sdp) {
  int index = -1;
  bool inVideo = false, receives = true, zeroPort = false;
  std::optional<offeredVideo> found;
  std::vector<int> h264;                        // payload types named H264/90000
  std::vector<std::pair<int, std::string>> fmtp;  // payload type, lower-case parameters
  int twcc = 0;
  auto finish = [&]() {
    if (!inVideo || found || zeroPort || !receives) return;
    int best = -1;
    std::size_t rank = std::size(h264Profiles);
    for (auto& [pt, params] : fmtp) {
      if (std::find(h264.begin(), h264.end(), pt) == h264.end()) continue;
      if (params.find("packetization-mode=1") == std::string::npos) continue;
      std::size_t r = std::size(h264Profiles);
      for (std::size_t i = 0; i < std::size(h264Profiles); ++i)
        if (params.find(std::string("profile-level-id=") + h264Profiles[i]) != std::string::npos) r = i;
      if (best < 0 || r < rank) {
        best = pt;
        rank = r;
      }
    }
    if (best >= 0) found = offeredVideo{index, best, twcc};
  };
  for (std::string_view line : sdpLines(sdp)) {
    if (line.starts_with("m=")) {
      finish();
      ++index;
      inVideo = line.starts_with("m=video ");
      zeroPort = line.starts_with("m=video 0 ");
      receives = true;
      h264.clear();
      fmtp.clear();
      twcc = 0;
      continue;
    }
    if (!inVideo) continue;
    if (line == "a=sendonly" || line == "a=inactive") receives = false;
    if (line.starts_with("a=rtpmap:")) {
      std::string_view rest = line.substr(9);
      int pt = leadingNumber(rest);
      auto sp = rest.find(' ');
      if (pt >= 0 && sp != std::string_view::npos && lower(rest.substr(sp + 1)).starts_with("h264/90000")) h264.push_back(pt);
    } else if (line.starts_with("a=fmtp:")) {
      std::string_view rest = line.substr(7);
      int pt = leadingNumber(rest);
      auto sp = rest.find(' ');
      if (pt >= 0 && sp != std::string_view::npos) fmtp.emplace_back(pt, lower(rest.substr(sp + 1)));
    } else if (line.starts_with("a=extmap:")) {
      std::string_view rest = line.substr(9);
      int id = leadingNumber(rest);
      if (id > 0 && id < 15 && rest.find(twccURI) != std::string_view::npos) twcc = id;
    }
  }
  finish();
  return found;
}

bool answerSendsVideo(std::string_view sdp, int mline) {
  int index = -1;
  bool sends = false, isVideo = false;
  for (std::string_view line : sdpLines(sdp)) {
    if (line.starts_with("m=")) {
      if (index == mline) break;
      ++index;
      isVideo = index == mline && line.starts_with("m=video ") && !line.starts_with("m=video 0 ");
      continue;
    }
    if (index == mline && isVideo && (line == "a=sendonly" || line == "a=sendrecv")) sends = true;
  }
  return isVideo && sends;
}

std::vector<std::string> cutBinary(std::string_view message) {
  using directLimits::channelMessage;
  if (message.size() <= channelMessage) return {std::string(message)};
  const std::size_t room = channelMessage - 1;
  std::vector<std::string> pieces;
  pieces.reserve((message.size() + room - 1) / room);
  for (std::size_t at = 0; at < message.size(); at += room) {
    std::size_t n = std::min(room, message.size() - at);
    std::string p;
    p.reserve(n + 1);
    p += static_cast<char>(at + n == message.size() ? directLimits::lastPieceKind : directLimits::pieceKind);
    p.append(message.substr(at, n));
    pieces.push_back(std::move(p));
  }
  return pieces;
}

gatherWatch::gatherWatch(Clock& clock, bool hasServers) : clock_(clock), hasServers_(hasServers), start_(clock.now()) {}

void gatherWatch::start() {
  {
    std::lock_guard lock(mu_);
    start_ = clock_.now();
  }
  changed_.send();
}

void gatherWatch::candidate(std::string_view type) {
  {
    std::lock_guard lock(mu_);
    auto now = clock_.now();
    if (type == "srflx" && !reflexive_) reflexive_ = now;
    if (type == "relay" && !relayed_) relayed_ = now;
  }
  changed_.send();
}

void gatherWatch::complete() {
  {
    std::lock_guard lock(mu_);
    complete_ = true;
  }
  changed_.send();
}

std::optional<Clock::time_point> gatherWatch::firesAt() const {
  using namespace directLimits;
  std::lock_guard lock(mu_);
  if (complete_) return start_;
  if (!hasServers_) return start_ + gatherLocal;
  std::optional<Clock::time_point> at;
  if (reflexive_) at = *reflexive_ + gatherReflexive;
  if (reflexive_ && relayed_) at = std::min(*at, std::max(*reflexive_, *relayed_) + gatherRelayed);
  return at;
}

Error gatherWatch::wait(const Context& ctx, Clock::time_point deadline) {
  for (;;) {
    auto now = clock_.now();
    auto at = firesAt();
    Clock::time_point until = at ? std::min(*at, deadline) : deadline;
    if (now >= until) return {};
    Woken w = waitFirst(ctx, {&changed_}, until - now);
    if (w.kind == Woken::done) return ctx.err() ? ctx.err() : errors::canceled;
  }
}

}  // namespace vlm
