// SNMP v2c: the one GET of the system group and two serial-number objects that a scan sends to
// each address, the little BER it needs, and the parser of the answers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/net/host.h"

namespace vlm {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::string_view snmpCommunity = "public";
inline constexpr std::int64_t snmpRequestID = 10775;

// INTEGER TLV of a non-negative value, minimal big-endian with a leading 0x00 when the top bit
// would be set.
Bytes berInt(std::uint64_t value);
// OBJECT IDENTIFIER TLV of dotted text.
Bytes berOID(std::string_view dotted);

// One TLV read off the front of `in`: its tag as a signed byte, its content and what follows it.
// None when the header or the content does not fit, or the length takes 0 or more than 2 bytes.
struct BerTLV {
  std::int8_t tag = 0;
  ByteView content;
  ByteView rest;
};
std::optional<BerTLV> berRead(ByteView in);

// Dotted text of OBJECT IDENTIFIER content; empty content gives empty text.
std::string oidString(ByteView content);
// Control characters dropped (CR, LF and tab become blanks), trimmed, cut to 300 bytes.
std::string printable(ByteView bytes);

// The GetRequest for the system facts.
Bytes snmpGet(std::string_view community, std::int64_t requestID);

// Stores the facts of a GetResponse on `host` and gives true when it has a description, object id
// or name; anything else, malformed input included, teaches nothing.
bool parseSNMP(ByteView datagram, DiscoverHost& host);

}  // namespace vlm
