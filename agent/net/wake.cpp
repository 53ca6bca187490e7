#include "agent/net/wake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>

#include "agent/base/log.h"
#include "agent/base/sysinfo.h"
#include "agent/inventory/system_info.h"
#include "agent/lib/fd.h"
#include "agent/lib/os.h"
#include "agent/lib/text.h"

namespace vlm {

namespace {

constexpr std::array<std::uint16_t, 2> wakePorts = {9, 7};
constexpr int writesPerTarget = 3;
constexpr std::size_t macRepeats = 16;

// Gives -1 for anything but a hex digit; parseMAC tests for that before it calculates with the
// value.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a.b.c.d" → the four bytes; none unless it is a dotted IPv4 address (an IPv4-mapped IPv6
// address counts too).
std::optional<std::array<std::uint8_t, 4>> ipv4(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  in_addr a4;
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &a4, 4);
    return b;
  }
  in6_addr a6;
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &a6.s6_addr[12], 4);
    return b;
  }
  return std::nullopt;
}

std::string dotted(const std::array<std::uint8_t, 4>& b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

std::string listText(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i];
  return out + "]";
}

}  // namespace

std::optional<std::vector<std::uint8_t>> parseMAC(std::string_view text) {
  // Colon or hyphen: pairs of hex digits; dot: groups of four.
  for (char sep : {':', '-'}) {
    // The first separator found decides the notation for the whole text, so a mix of colons and
    // hyphens is split at the colons and fails the pair check.
    if (text.find(sep) == std::string_view::npos) continue;
    std::vector<std::uint8_t> out;
    for (std::string_view part : split(text, sep)) {
      if (part.size() != 2 || hexDigit(part[0]) < 0 || hexDigit(part[1]) < 0) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(hexDigit(part[0]) * 16 + hexDigit(part[1])));
    }
    if (out.size() != 6) return std::nullopt;
    return out;
  }
  if (text.find('.') != std::string_view::npos) {
    std::vector<std::uint8_t> out;
    for (std::string_view part : split(text, '.')) {
      if (part.size() != 4) return std::nullopt;
      // Each group of four digits holds two bytes: "0a1b" gives 0A and 1B, so three groups make up
      // an address.
      for (std::size_t i = 0; i < 4; i += 2) {
        if (hexDigit(part[i]) < 0 || hexDigit(part[i + 1]) < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hexDigit(part[i]) * 16 + hexDigit(part[i + 1])));
      }
    }
    if (out.size() != 6) return std::nullopt;
    return out;
  }
  // Digits without any separator end here and are not accepted.
  return std::nullopt;
}

// A 6-byte address gives 6 + 16 * 6 = 102 bytes.
std::vector<std::uint8_t> magicPacket(const std::vector<std::uint8_t>& mac) {
  std::vector<std::uint8_t> packet(6, 0xFF);
  for (std::size_t i = 0; i < macRepeats; ++i) packet.insert(packet.end(), mac.begin(), mac.end());
  return packet;
}

std::set<std::string> wakeTargets(SysInfo& sys, const std::vector<std::string>& hints) {
  // Present from the start, so there is a target even when the interfaces cannot be read.
  std::set<std::string> targets{"255.255.255.255"};
  if (auto ifaces = sys.interfaces()) {
    for (const NetInterface& nic : *ifaces) {
      if (!nic.hasFlag("up") || nic.hasFlag("loopback")) continue;
      for (const std::string& cidr : nic.addrs) {
        auto slash = cidr.find('/');
        // Without a prefix length the broadcast address cannot be worked out.
        if (slash == std::string::npos) continue;
        auto addr = ipv4(std::string_view(cidr).substr(0, slash));
        int prefix = std::atoi(cidr.c_str() + slash + 1);
        if (!addr) continue;
        // A mapped address carries its IPv6 prefix length.
        if (cidr.find(':') != std::string::npos) prefix -= 96;
        if (prefix < 0 || prefix > 32) continue;
        std::uint32_t mask = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
        std::array<std::uint8_t, 4> bcast;
        for (int i = 0; i < 4; ++i)
          bcast[i] = static_cast<std::uint8_t>((*addr)[i] | static_cast<std::uint8_t>(~(mask >> (24 - 8 * i))));
        targets.insert(dotted(bcast));
      }
    }
  }
  for (const std::string& hint : hints) {
    auto first = trimSpace(split(hint, ',')[0]);
    if (auto addr = ipv4(first)) targets.insert(fmt::format("{}.{}.{}.255", (*addr)[0], (*addr)[1], (*addr)[2]));
  }
  return targets;
}

int wakeOnLAN(const std::vector<std::string>& macs, const std::vector<std::string>& ips) {
  return wakeOnLAN(macs, ips, systemInfo());
}

int wakeOnLAN(const std::vector<std::string>& macs, const std::vector<std::string>& ips, SysInfo& sys) {
  std::set<std::string> targets = wakeTargets(sys, ips);
  int sent = 0;
  for (const std::string& text : macs) {
    // An address that does not parse gets no packets but still appears in the log line.
    auto mac = parseMAC(trimSpace(text));
    if (!mac) continue;
    std::vector<std::uint8_t> packet = magicPacket(*mac);
    for (const std::string& target : targets) {
      for (std::uint16_t port : wakePorts) {
        Fd sock = os::makeSocket(AF_INET, SOCK_DGRAM, 0);
        if (!sock) continue;
        // Without SO_BROADCAST the system refuses to send to a broadcast address.
        int on = 1;
        ::setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, target.c_str(), &to.sin_addr);
        // On a UDP socket this sends nothing; it fixes the destination, so the send calls need
        // none.
        if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) continue;
        // UDP does not report lost datagrams, so each one is repeated. One hardware address and
        // two targets give at most 2 * 2 * 3 = 12.
        for (int i = 0; i < writesPerTarget; ++i)
          if (::send(sock.get(), packet.data(), packet.size(), 0) == static_cast<ssize_t>(packet.size())) ++sent;
      }
    }
  }
  logf("wake-on-lan: {} packet(s) sent for {}", sent, listText(macs));
  return sent;
}

}  // namespace vlm
