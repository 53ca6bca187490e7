// The kernel's tables that a scan reads: the IPv4 neighbour (ARP) table and the default routes,
// and the name servers of the resolver's configuration. On Linux the tables come from rtnetlink
// dumps (routes_linux.cpp); on a Mac from routing-socket dumps, with the link-info flag for the
// ARP pairs.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent/lib/error.h"

namespace vlm {

// Dotted IPv4 address → MAC ("aa:bb:cc:dd:ee:ff") of every neighbour entry with a 6-byte
// link-layer address.
Result<std::map<std::string, std::string>> arpTable();

struct GatewaysAndDNS {
  std::vector<std::string> gateways;     // of the IPv4 default routes
  std::vector<std::string> nameServers;  // of /etc/resolv.conf
};
GatewaysAndDNS gatewayAndDNS();

// The second word of every line whose first word is "nameserver"; none when the file is missing.
std::vector<std::string> readResolvConf(const std::string& path = "/etc/resolv.conf");

}  // namespace vlm
