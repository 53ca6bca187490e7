#include <gtest/gtest.h>

#include "agent/net/netbios.h"
#include "agent/net/snmp.h"
#include "tests/net/answers.h"

namespace vlm {
namespace {

using testing::nbAnswer;
using testing::snmpAnswer;
Bytes text(std::string_view s) { return testing::octets(s); }

TEST(Ber, IntegersAndObjectIdentifiers) {
  EXPECT_EQ(berInt(0), (Bytes{0x02, 0x01, 0x00}));
  EXPECT_EQ(berInt(128), (Bytes{0x02, 0x02, 0x00, 0x80}));
  EXPECT_EQ(berInt(10775), (Bytes{0x02, 0x02, 0x2A, 0x17}));
  Bytes oid = berOID("1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(oid, (Bytes{0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00}));
  auto read = berRead(oid);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->tag, 6);
  EXPECT_EQ(oidString(read->content), "1.3.6.1.2.1.1.1.0");
  // Components above 127 take several base-128 groups, both ways.
  Bytes bigOID = berOID("1.3.6.1.4.1.311.21.8");
  auto big = berRead(bigOID);
  ASSERT_TRUE(big);
  EXPECT_EQ(oidString(big->content), "1.3.6.1.4.1.311.21.8");
  EXPECT_EQ(oidString({}), "");
}

TEST(Ber, ReadLengths) {
  struct Case {
    Bytes in;
    bool ok;
    std::size_t content, rest;
  } cases[] = {
      {{0x04, 0x02, 'a', 'b', 0xFF}, true, 2, 1},
      {Bytes{0x04, 0x81, 0x03, 'a', 'b', 'c'}, true, 3, 0},
      {Bytes{0x04, 0x82, 0x00, 0x01, 'a'}, true, 1, 0},
      {Bytes{0x04, 0x83, 0x00, 0x00, 0x01, 'a'}, false, 0, 0},  // three length bytes
      {Bytes{0x04, 0x80}, false, 0, 0},                           // no length bytes
      {Bytes{0x04, 0x03, 'a'}, false, 0, 0},                      // shorter than its length
      {Bytes{0x04}, false, 0, 0},
  };
  for (const Case& c : cases) {
    auto r = berRead(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << ::testing::PrintToString(c.in);
    if (!r) continue;
    EXPECT_EQ(r->content.size(), c.content);
    EXPECT_EQ(r->rest.size(), c.rest);
  }
  auto neg = berRead(Bytes{0x80, 0x00});
  ASSERT_TRUE(neg);
  EXPECT_LT(neg->tag, 0);
}

TEST(Ber, Printable) {
  EXPECT_EQ(printable(Bytes{' ', 'a', '\t', 'b', '\r', 'c', '\n', 'd', 0x01, 0x7F, 'e', ' '}), "a b c de");
  EXPECT_EQ(printable(Bytes(400, 'x')), std::string(300, 'x'));
}

TEST(Snmp, RequestAsksTheTableInOrder) {
  Bytes req = snmpGet("public", 10775);
  auto msg = berRead(req);
  ASSERT_TRUE(msg);
  EXPECT_TRUE(msg->rest.empty());
  auto version = berRead(msg->content);
  auto community = berRead(version->rest);
  auto pdu = berRead(community->rest);
  ASSERT_TRUE(pdu);
  EXPECT_EQ(static_cast<std::uint8_t>(pdu->tag), 0xA0);
  EXPECT_EQ(Bytes(community->content.begin(), community->content.end()), (Bytes{'p', 'u', 'b', 'l', 'i', 'c'}));
  auto id = berRead(pdu->content);
  EXPECT_EQ(Bytes(id->content.begin(), id->content.end()), (Bytes{0x2A, 0x17}));
  auto list = berRead(berRead(berRead(id->rest)->rest)->rest);
  ASSERT_TRUE(list);
  std::vector<std::string> asked;
  for (ByteView left = list->content; !left.empty();) {
    auto b = berRead(left);
    ASSERT_TRUE(b);
    auto name = berRead(b->content);
    auto value = berRead(name->rest);
    EXPECT_EQ(value->tag, 0x05);
    asked.push_back(oidString(name->content));
    left = b->rest;
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.1.5.0",
                                             "1.3.6.1.2.1.1.6.0", "1.3.6.1.2.1.1.4.0", "1.3.6.1.2.1.47.1.1.1.1.11.1",
                                             "1.3.6.1.2.1.43.5.1.1.17.1"}));
}

TEST(Snmp, AnswerFillsTheFacts) {
  Bytes noSuch{0x80, 0x00};
  DiscoverHost h;
  ASSERT_TRUE(parseSNMP(snmpAnswer({{"1.3.6.1.2.1.1.1.0", text("Laser printer\r\nmodel 4")},
                                {"1.3.6.1.2.1.1.2.0", berOID("1.3.6.1.4.1.11.2.3.9.1")},
                                {"1.3.6.1.2.1.1.5.0", text("printer-3")},
                                {"1.3.6.1.2.1.1.6.0", text("second floor")},
                                {"1.3.6.1.2.1.1.4.0", text("it@example.org")},
                                {"1.3.6.1.2.1.47.1.1.1.1.11.1", noSuch},
                                {"1.3.6.1.2.1.43.5.1.1.17.1", text("SN123")},
                                {"1.3.6.1.2.1.1.3.0", text("ignored")}}),
                        h));
  ASSERT_TRUE(h.snmp);
  EXPECT_EQ(*h.snmp, (DiscoverSNMP{"Laser printer  model 4", "1.3.6.1.4.1.11.2.3.9.1", "printer-3", "second floor",
                                   "it@example.org", "SN123"}));
  // The first serial object wins over the second.
  DiscoverHost two;
  ASSERT_TRUE(parseSNMP(snmpAnswer({{"1.3.6.1.2.1.1.5.0", text("sw")},
                                {"1.3.6.1.2.1.47.1.1.1.1.11.1", text("A1")},
                                {"1.3.6.1.2.1.43.5.1.1.17.1", text("B2")}}),
                        two));
  EXPECT_EQ(two.snmp->serial, "A1");
}

TEST(Snmp, AnswersThatTeachNothing) {
  std::vector<std::pair<std::string, Bytes>> good = {{"1.3.6.1.2.1.1.1.0", text("router")}};
  struct Case {
    const char* what;
    Bytes datagram;
  } cases[] = {
      {"error status", snmpAnswer(good, 0xA2, berInt(2))},
      {"a request, not a response", snmpAnswer(good, 0xA0)},
      {"only contact and location",
       snmpAnswer({{"1.3.6.1.2.1.1.4.0", text("me")}, {"1.3.6.1.2.1.1.6.0", text("here")}})},
      {"cut short", [&] {
         Bytes b = snmpAnswer(good);
         b.resize(b.size() - 3);
         return b;
       }()},
      {"not a sequence", Bytes{0x04, 0x00}},
  };
  for (const Case& c : cases) {
    DiscoverHost h;
    EXPECT_FALSE(parseSNMP(c.datagram, h)) << c.what;
    EXPECT_FALSE(h.snmp) << c.what;
  }
}

TEST(NetBIOS, QueryBytes) {
  Bytes q = nbstatQuery();
  ASSERT_EQ(q.size(), 50u);
  EXPECT_EQ(Bytes(q.begin(), q.begin() + 13), (Bytes{0x13, 0x37, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x20}));
  EXPECT_EQ(std::string(q.begin() + 13, q.begin() + 45), "CK" + std::string(30, 'A'));
  EXPECT_EQ(Bytes(q.begin() + 45, q.end()), (Bytes{0x00, 0x00, 0x21, 0x00, 0x01}));
}

TEST(NetBIOS, Answers) {
  Bytes mac{0x00, 0x1c, 0x42, 0xaa, 0xbb, 0xcc};
  struct Case {
    const char* what;
    Bytes datagram;
    std::string knownMAC;
    bool learnt;
    std::string name, group, mac;
  } cases[] = {
      {"name, group and adapter address",
       nbAnswer({{"DESK-7", 0x00, false}, {"DESK-7", 0x20, false}, {"OFFICE", 0x00, true}, {"OTHER", 0x00, true}}, mac),
       "", true, "DESK-7", "OFFICE", "00:1c:42:aa:bb:cc"},
      {"only a group", nbAnswer({{"WORKGROUP", 0x00, true}, {"__MSBROWSE__", 0x01, true}}, mac), "", true, "",
       "WORKGROUP", "00:1c:42:aa:bb:cc"},
      {"all-zero adapter address", nbAnswer({{"NAS", 0x00, false}}, Bytes(6, 0)), "", true, "NAS", "", ""},
      {"a MAC already known stays", nbAnswer({{"NAS", 0x00, false}}, mac), "aa:aa:aa:aa:aa:aa", true, "NAS", "",
       "aa:aa:aa:aa:aa:aa"},
      {"only other suffixes", nbAnswer({{"DESK", 0x20, false}}, {}), "", false, "", "", ""},
      {"no response bit", [&] {
         Bytes d = nbAnswer({{"DESK", 0x00, false}}, mac);
         d[2] = 0;
         return d;
       }(), "", false, "", "", ""},
      {"too short", Bytes(56, 0x80), "", false, "", "", ""},
      {"count larger than the entries", [&] {
         Bytes d = nbAnswer({{"DESK", 0x00, false}}, {});
         d[56] = 40;
         return d;
       }(), "", true, "DESK", "", ""},
  };
  for (const Case& c : cases) {
    DiscoverHost h;
    h.mac = c.knownMAC;
    EXPECT_EQ(parseNBStat(c.datagram, h), c.learnt) << c.what;
    EXPECT_EQ(h.netbios_name, c.name) << c.what;
    EXPECT_EQ(h.netbios_group, c.group) << c.what;
    EXPECT_EQ(h.mac, c.mac) << c.what;
  }
}

}  // namespace
}  // namespace vlm
