#include "agent/net/netbios.h"

#include <string>

namespace vlm {

namespace {

constexpr std::size_t namesOffset = 57;  // after the header, the echoed name, type, class, TTL, length
constexpr std::size_t entrySize = 18;    // 15 bytes of name, the suffix, two flag bytes
constexpr std::size_t nameBytes = 15;

}  // namespace

std::vector<std::uint8_t> nbstatQuery() {
  std::vector<std::uint8_t> q = {0x13, 0x37, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0x20};
  // First-level encoding of "*" and fifteen zero bytes: each nibble becomes 'A' + nibble.
  std::uint8_t name[16] = {'*'};
  for (std::uint8_t b : name) {
    q.push_back(static_cast<std::uint8_t>('A' + (b >> 4)));
    q.push_back(static_cast<std::uint8_t>('A' + (b & 0x0F)));
  }
  q.insert(q.end(), {0x00, 0x00, 0x21, 0x00, 0x01});  // end of name, NBSTAT, IN
  return q;
}

bool parseNBStat(std::span<const std::uint8_t> d, DiscoverHost& host) {
  if (d.size() < namesOffset || !(d[2] & 0x80)) return false;
  std::size_t count = d[56], at = namesOffset;
  for (std::size_t i = 0; i < count && at + entrySize <= d.size(); ++i, at += entrySize) {
    std::string name(reinterpret_cast<const char*>(&d[at]), nameBytes);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
    std::uint8_t suffix = d[at + nameBytes];
    bool group = d[at + nameBytes + 1] & 0x80;
    if (suffix != 0x00 || name.empty()) continue;
    if (group) {
      if (host.netbios_group.empty()) host.netbios_group = name;
    } else if (host.netbios_name.empty()) {
      host.netbios_name = name;
    }
  }
  // The adapter address follows the names; Samba sends zeros there.
  if (at + 6 <= d.size() && host.mac.empty()) {
    std::string mac = macText(&d[at]);
    if (usableMAC(mac)) host.mac = mac;
  }
  return !host.netbios_name.empty() || !host.netbios_group.empty();
}

}  // namespace vlm
