// Answers as SNMP agents and NetBIOS name services send them, built for the tests.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/net/snmp.h"

namespace vlm::testing {

inline Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() > 127) out.push_back(0x81);
  out.push_back(static_cast<std::uint8_t>(content.size()));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes octets(std::string_view s) { return tlv(0x04, Bytes(s.begin(), s.end())); }

// A GetResponse (or another PDU) with the given error status and (name, value TLV) bindings.
inline Bytes snmpAnswer(std::vector<std::pair<std::string, Bytes>> bindings, std::uint8_t pdu = 0xA2,
                        Bytes status = berInt(0)) {
  Bytes list;
  for (auto& [oid, value] : bindings) {
    Bytes one = tlv(0x30, cat({berOID(oid), value}));
    list.insert(list.end(), one.begin(), one.end());
  }
  return tlv(0x30,
             cat({berInt(1), octets("public"), tlv(pdu, cat({berInt(10775), status, berInt(0), tlv(0x30, list)}))}));
}

// A node-status answer with the given (name, suffix, group) entries and `after` (the adapter
// address) behind them.
inline Bytes nbAnswer(std::vector<std::tuple<std::string, std::uint8_t, bool>> names, Bytes after) {
  Bytes d(56, 0);
  d[0] = 0x13;
  d[1] = 0x37;
  d[2] = 0x84;
  d.push_back(static_cast<std::uint8_t>(names.size()));
  for (auto& [name, suffix, group] : names) {
    std::string padded = name;
    padded.resize(15, ' ');
    d.insert(d.end(), padded.begin(), padded.end());
    d.push_back(suffix);
    d.push_back(group ? 0x84 : 0x04);
    d.push_back(0x00);
  }
  d.insert(d.end(), after.begin(), after.end());
  return d;
}

}  // namespace vlm::testing
