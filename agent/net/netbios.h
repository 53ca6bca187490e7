// NetBIOS node status: the query a scan sends to each address, and the parser of the answers
// (names, workgroup and adapter address of Windows and Samba machines).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "agent/net/host.h"

namespace vlm {

// The 50-byte node-status query for the name "*".
std::vector<std::uint8_t> nbstatQuery();

// Gives true when the host now has a NetBIOS name or group; malformed input teaches nothing.
bool parseNBStat(std::span<const std::uint8_t> datagram, DiscoverHost& host);

}  // namespace vlm
