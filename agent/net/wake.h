// Wake-on-LAN: magic packets for sleeping computers on this computer's networks.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vlm {

class SysInfo;

// The 6 bytes of a hardware address in colon, hyphen or dot notation; none for anything else
// (including 8-byte EUI-64 addresses).
std::optional<std::vector<std::uint8_t>> parseMAC(std::string_view text);

// The magic packet: six 0xFF bytes, then the address 16 times.
std::vector<std::uint8_t> magicPacket(const std::vector<std::uint8_t>& mac);

// 255.255.255.255, the directed broadcast of every address on an up, non-loopback interface, and
// the /24 broadcast of every hint whose first comma-separated field is an IPv4 address.
std::set<std::string> wakeTargets(SysInfo& sys, const std::vector<std::string>& hints);

// Sends the packets for every MAC to every target on ports 9 and 7, three times each; returns the
// number of packets written and logs it with the MAC list as received.
int wakeOnLAN(const std::vector<std::string>& macs, const std::vector<std::string>& ips);
int wakeOnLAN(const std::vector<std::string>& macs, const std::vector<std::string>& ips, SysInfo& sys);

}  // namespace vlm
