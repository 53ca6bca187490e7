// SNMP answers: any datagram either teaches nothing or stores facts with a description, object id
// or name, each a printable text of at most 300 bytes; every TLV read stays inside its input.
#include "agent/net/snmp.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm;
  ByteView in(data, size);
  if (auto t = berRead(in)) {
    FUZZ_CHECK(t->content.data() >= data && t->content.data() + t->content.size() <= data + size);
    FUZZ_CHECK(t->rest.data() + t->rest.size() == data + size);
    (void)oidString(t->content);
  }
  DiscoverHost host;
  bool learnt = parseSNMP(in, host);
  FUZZ_CHECK(learnt == host.snmp.has_value());
  if (learnt) {
    const DiscoverSNMP& s = *host.snmp;
    FUZZ_CHECK(!s.descr.empty() || !s.object_id.empty() || !s.name.empty());
    for (const std::string* f : {&s.descr, &s.name, &s.location, &s.contact, &s.serial}) {
      FUZZ_CHECK(f->size() <= 300);
      for (char c : *f) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    }
  }
  return 0;
}
