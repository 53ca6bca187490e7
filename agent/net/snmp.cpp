/*
 * Builds one SNMP GetRequest and picks the wanted facts out of the GetResponse that answers it.
 * Encoding goes from the inside out: the small builders return finished elements, which snmpGet
 * wraps into ever larger ones. Parsing goes from the outside in: each berRead gives the content to
 * descend into and the rest to carry on with. Both directions share the table snmpObjects, which
 * supplies the questions and, by comparing dotted OID text, decides where an answer is stored.
 */
#include "agent/net/snmp.h"

#include <array>
#include <charconv>

#include "agent/lib/text.h"

namespace vlm {

namespace {

constexpr std::uint8_t tagInteger = 0x02, tagOctets = 0x04, tagNull = 0x05, tagOID = 0x06, tagSequence = 0x30;
constexpr std::uint8_t tagGetRequest = 0xA0;
// Signed because BerTLV::tag is signed: the byte 0xA2 is read as -94, and a comparison with 162
// would never match.
constexpr std::int8_t tagGetResponse = static_cast<std::int8_t>(0xA2);
constexpr std::size_t printableMax = 300;

// The objects asked for, in the order they are asked; the first five fill their own member, the
// last two the serial number.
struct SnmpObject {
  // Must be spelled exactly as oidString prints it, since parseSNMP compares the two as text.
  std::string_view oid;
  std::string DiscoverSNMP::*member;
  // A serial row stores its text only while the member is still empty, so a second serial number
  // does not replace the first.
  bool serial;
};
constexpr std::array<SnmpObject, 7> snmpObjects = {{
    {"1.3.6.1.2.1.1.1.0", &DiscoverSNMP::descr, false},
    {"1.3.6.1.2.1.1.2.0", &DiscoverSNMP::object_id, false},
    {"1.3.6.1.2.1.1.5.0", &DiscoverSNMP::name, false},
    {"1.3.6.1.2.1.1.6.0", &DiscoverSNMP::location, false},
    {"1.3.6.1.2.1.1.4.0", &DiscoverSNMP::contact, false},
    {"1.3.6.1.2.1.47.1.1.1.1.11.1", &DiscoverSNMP::serial, true},  // entPhysicalSerialNum.1
    {"1.3.6.1.2.1.43.5.1.1.17.1", &DiscoverSNMP::serial, true},    // prtGeneralSerialNumber.1
}};

// The length takes one byte up to 127, otherwise a marker that tells how many length bytes follow:
// 200 gives 81 C8, 300 gives 82 01 2C. Content must stay within 65535 bytes, the most that two
// length bytes can express.
Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  std::size_t n = content.size();
  if (n <= 127) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 255) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Collects groups of seven bits from the low end, then writes them in reverse with the top bit set
// on all but the last: 840 is 6 * 128 + 72 and becomes 86 48. Zero still gives one byte. Ten
// groups are enough for 64 bits.
void base128(Bytes& out, std::uint64_t v) {
  std::uint8_t groups[10];
  int n = 0;
  do {
    groups[n++] = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n-- > 0) out.push_back(static_cast<std::uint8_t>(groups[n] | (n > 0 ? 0x80 : 0)));
}

}  // namespace

Bytes berInt(std::uint64_t value) {
  Bytes content;
  do {
    content.insert(content.begin(), static_cast<std::uint8_t>(value & 0xFF));
    value >>= 8;
  } while (value != 0);
  // INTEGER is signed, so 200 written as the single byte C8 would read back as -56; it goes out as
  // 00 C8.
  if (content.front() & 0x80) content.insert(content.begin(), 0x00);
  return tlv(tagInteger, content);
}

Bytes berOID(std::string_view dotted) {
  std::vector<std::uint64_t> parts;
  for (std::string_view p : split(dotted, '.')) {
    std::uint64_t v = 0;
    std::from_chars(p.data(), p.data() + p.size(), v);
    parts.push_back(v);
  }
  Bytes content;
  if (!parts.empty()) {
    std::uint64_t first = parts[0] * 40 + (parts.size() > 1 ? parts[1] : 0);
    base128(content, first);
    for (std::size_t i = 2; i < parts.size(); ++i) base128(content, parts[i]);
  }
  return tlv(tagOID, content);
}

// The returned views point into `in`, so its buffer must outlive them. With 30 82 01 2C in front,
// two length bytes give 300 and the content starts at offset 4.
std::optional<BerTLV> berRead(ByteView in) {
  if (in.size() < 2) return std::nullopt;
  std::size_t header = 2, length = in[1];
  if (length & 0x80) {
    std::size_t count = length & 0x7F;
    if (count < 1 || count > 2 || in.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = length << 8 | in[2 + i];
    header += count;
  }
  // The header is known to fit by now, so the subtraction cannot wrap.
  if (in.size() - header < length) return std::nullopt;
  return BerTLV{static_cast<std::int8_t>(in[0]), in.subspan(header, length), in.subspan(header + length)};
}

// Undoes berOID: 2B is 43, which gives "1.3", and 86 48 gives 840. A last number whose final byte
// still has the top bit set is left out.
std::string oidString(ByteView content) {
  if (content.empty()) return "";
  std::string out = std::to_string(content[0] / 40) + "." + std::to_string(content[0] % 40);
  std::uint64_t v = 0;
  for (std::size_t i = 1; i < content.size(); ++i) {
    v = v << 7 | (content[i] & 0x7F);
    if (!(content[i] & 0x80)) {
      out += "." + std::to_string(v);
      v = 0;
    }
  }
  return out;
}

std::string printable(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    if (b == '\r' || b == '\n' || b == '\t') out += ' ';
    else if (b >= 0x20 && b != 0x7F) out += static_cast<char>(b);
  }
  // Trimming comes before the cut, so blanks at the start do not use up the limit.
  std::string trimmed(trimSpace(out));
  if (trimmed.size() > printableMax) trimmed.resize(printableMax);
  return trimmed;
}

Bytes snmpGet(std::string_view community, std::int64_t requestID) {
  Bytes bindings;
  for (const SnmpObject& o : snmpObjects) {
    // A request carries NULL in the place where the answer will hold the value.
    Bytes one = tlv(tagSequence, cat({berOID(o.oid), Bytes{tagNull, 0x00}}));
    bindings.insert(bindings.end(), one.begin(), one.end());
  }
  // The two zeros are the error status and error index, which parseSNMP reads at the same place in
  // an answer.
  Bytes pdu = tlv(tagGetRequest, cat({berInt(static_cast<std::uint64_t>(requestID)), berInt(0), berInt(0),
                                      tlv(tagSequence, bindings)}));
  Bytes version = berInt(1);  // v2c
  return tlv(tagSequence, cat({version, tlv(tagOctets, Bytes(community.begin(), community.end())), pdu}));
}

bool parseSNMP(ByteView datagram, DiscoverHost& host) {
  auto msg = berRead(datagram);
  if (!msg || msg->tag != static_cast<std::int8_t>(tagSequence)) return false;
  auto version = berRead(msg->content);
  if (!version) return false;
  auto community = berRead(version->rest);
  if (!community) return false;
  auto pdu = berRead(community->rest);
  if (!pdu || pdu->tag != tagGetResponse) return false;
  auto reqID = berRead(pdu->content);
  if (!reqID) return false;
  auto status = berRead(reqID->rest);
  // Any error status that does not end in a zero byte rejects the whole answer; an empty one
  // counts as no error.
  if (!status || (!status->content.empty() && status->content.back() != 0)) return false;
  auto index = berRead(status->rest);
  if (!index) return false;
  auto list = berRead(index->rest);
  if (!list) return false;

  // Gathered apart from the host, so a rejected answer leaves host.snmp as it was.
  DiscoverSNMP facts;
  ByteView left = list->content;
  while (!left.empty()) {
    auto binding = berRead(left);
    if (!binding) break;
    // Moves on before the checks below can skip this binding; otherwise a skipped one would be
    // read again forever. An unreadable binding ends the loop but keeps the facts found so far.
    left = binding->rest;
    auto name = berRead(binding->content);
    if (!name) continue;
    auto value = berRead(name->rest);
    // Negative tags are the exceptions: noSuchObject, noSuchInstance, endOfMibView.
    if (!value || value->tag < 0) continue;
    std::string text = value->tag == tagOID ? oidString(value->content) : printable(value->content);
    std::string oid = oidString(name->content);
    for (const SnmpObject& o : snmpObjects) {
      if (o.oid != oid) continue;
      if (!o.serial || facts.serial.empty()) facts.*o.member = text;
      break;
    }
  }
  // A location, contact or serial number alone is not enough to count as an answer.
  if (facts.descr.empty() && facts.object_id.empty() && facts.name.empty()) return false;
  host.snmp = std::move(facts);
  return true;
}

}  // namespace vlm
