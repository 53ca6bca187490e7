// What a discovery scan learns about one host, filled in by the scan and by the answer parsers.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>
#include <optional>

#include "agent/lib/json.h"

namespace vlm {

// SNMP system facts of a host; each member is left out when empty.
struct DiscoverSNMP {
  std::string descr{};
  std::string object_id{};
  std::string name{};
  std::string location{};
  std::string contact{};
  std::string serial{};
  bool operator==(const DiscoverSNMP&) const = default;
};
constexpr auto jsonFields(const DiscoverSNMP*) {
  using json::field, json::omitEmpty;
  using S = DiscoverSNMP;
  return std::tuple{field("descr", &S::descr, omitEmpty),       field("object_id", &S::object_id, omitEmpty),
                    field("name", &S::name, omitEmpty),         field("location", &S::location, omitEmpty),
                    field("contact", &S::contact, omitEmpty),   field("serial", &S::serial, omitEmpty)};
}

struct DiscoverHost {
  std::string ip{};
  std::string mac{};
  std::string dns_name{};
  std::string netbios_name{};
  std::string netbios_group{};
  std::optional<DiscoverSNMP> snmp{};
  bool self = false;
  bool gateway = false;
  // Where the host was seen: "netbios", "snmp", "arp", "self", each once, in the order first seen.
  std::vector<std::string> seen_by{};

  void tag(std::string_view source) {
    for (const std::string& s : seen_by)
      if (s == source) return;
    seen_by.emplace_back(source);
  }
};
constexpr auto jsonFields(const DiscoverHost*) {
  using json::field, json::omitEmpty;
  using H = DiscoverHost;
  return std::tuple{field("ip", &H::ip),
                    field("mac", &H::mac, omitEmpty),
                    field("dns_name", &H::dns_name, omitEmpty),
                    field("netbios_name", &H::netbios_name, omitEmpty),
                    field("netbios_group", &H::netbios_group, omitEmpty),
                    field("snmp", &H::snmp, omitEmpty),
                    field("self", &H::self, omitEmpty),
                    field("gateway", &H::gateway, omitEmpty),
                    field("seen_by", &H::seen_by)};
}

// False for an empty text, the broadcast and all-zero addresses, and IPv4 or IPv6 multicast
// addresses (01:00:5e..., 33:33...), compared in lower case.
bool usableMAC(std::string_view text);

// Six bytes as lower-case hex pairs joined by ":".
std::string macText(const unsigned char* bytes);

}  // namespace vlm
