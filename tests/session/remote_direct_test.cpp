// The direct link's rules apart from the WebRTC stack: the signalling message's checks, the ICE
// servers taken, the addresses a connection may use, the path kind, the cutting of large binary
// messages, the candidate filter of an offer, the video an offer asks for, and the gathering watch.
#include "agent/session/remote_direct.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>

#include "agent/lib/clock.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;

const std::string dataOffer = "v=0\r\na=fingerprint:sha-256 AB\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";

TEST(DirectRules, ParseRTCRefusesWithItsTexts) {
  struct Case {
    std::string msg;
    const char* err;  // empty: accepted
  } cases[] = {
      {std::string(R"({"t":"rtc","kind":"bye","sdp":")") + std::string(70'000, 'x') + "\"}", "too long"},
      {R"({"t":"q","kind":"offer"})", "not a signalling message"},
      {R"({"kind":"offer"})", "not a signalling message"},
      {"not json", "not a signalling message"},
      {R"({"t":"rtc","kind":7})", "not a signalling message"},
      {R"({"t":"rtc","kind":"bye"})", ""},
      {R"({"T":"rtc","KIND":"probe_bye"})", ""},
      {R"({"t":"rtc","kind":"offer","sdp":"v=0\r\nm=application 9\r\n"})", "not an offer for a data channel"},
      {R"({"t":"rtc","kind":"probe","sdp":"v=0\r\na=fingerprint:x\r\nm=video 9\r\n"})", "not an offer for a data channel"},
      {R"({"t":"rtc","kind":"offer","sdp":"x=0 a=fingerprint: m=application"})", "not an offer for a data channel"},
      {R"({"t":"rtc","kind":"answer","sdp":"v=0"})", "unknown kind"},
      {R"({"t":"rtc","kind":""})", "unknown kind"},
  };
  for (const Case& c : cases) {
    auto m = parseRTC(c.msg);
    if (*c.err) {
      ASSERT_FALSE(m) << c.msg.substr(0, 80);
      EXPECT_EQ(m.error().message(), c.err) << c.msg.substr(0, 80);
    } else {
      EXPECT_TRUE(m) << c.msg;
    }
  }
  rtcMsg offer;
  offer.t = "rtc";
  offer.kind = "offer";
  offer.sdp = dataOffer;
  offer.view_only = true;
  offer.ice = {{.urls = {"stun:stun.example.net:3478"}, .username = "", .credential = ""}};
  auto m = parseRTC(json::encode(offer));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->view_only);
  ASSERT_EQ(m->ice.size(), 1u);
  EXPECT_EQ(m->ice[0].urls[0], "stun:stun.example.net:3478");
}

TEST(DirectRules, ValidICEKeepsFourCleanServersWithCredentialsForTurn) {
  std::string longUrl = "stun:" + std::string(200, 'a');
  std::vector<iceServer> in = {
      {.urls = {"stun:a.example:3478 ", "ftp://x"}, .username = "", .credential = ""},  // nothing clean left
      {.urls = {"turn:t.example:3478"}, .username = "u", .credential = ""},             // TURN without a password
      {.urls = {"stun:b.example:3478", "stun:c.example\r\n"}, .username = "", .credential = ""},
      {.urls = {longUrl}, .username = "", .credential = ""},
      {.urls = {"turns:t.example:5349", "stun:t.example"}, .username = "u", .credential = "p"},
      {.urls = {"stun:d.example"}, .username = std::string(201, 'u'), .credential = ""},
      {.urls = {"stun:e.example"}, .username = "", .credential = ""},
      {.urls = {"stun:f.example"}, .username = "", .credential = ""},
      {.urls = {"stun:g.example"}, .username = "", .credential = ""},  // the fifth valid one
  };
  auto out = validICE(in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].urls, std::vector<std::string>{"stun:b.example:3478"});
  EXPECT_EQ(out[0].username, "");
  EXPECT_EQ(out[1].urls, (std::vector<std::string>{"turns:t.example:5349", "stun:t.example"}));
  EXPECT_EQ(out[1].username, "u");
  EXPECT_EQ(out[1].credential, "p");
  EXPECT_EQ(out[2].urls, std::vector<std::string>{"stun:e.example"});
  EXPECT_EQ(out[3].urls, std::vector<std::string>{"stun:f.example"});

  rtcMsg none;
  EXPECT_FALSE(settingsFor(none).hasServers);
  EXPECT_EQ(settingsFor(none).answerDeadline, 3s);
  rtcMsg some;
  some.ice = {in[2]};
  EXPECT_TRUE(settingsFor(some).hasServers);
  EXPECT_EQ(settingsFor(some).answerDeadline, 5s);
  EXPECT_EQ(settingsFor(some).failed, 20s);
}

TEST(DirectRules, AddressTables) {
  struct Case {
    const char* addr;
    bool direct, withServers;
  } cases[] = {
      {"10.1.2.3", true, true},        {"172.16.0.1", true, true},       {"172.32.0.1", false, true},
      {"192.168.1.1", true, true},     {"100.64.0.1", true, true},       {"100.127.255.254", true, true},
      {"100.128.0.1", false, true},    {"169.254.10.1", true, true},     {"fe80::1", true, true},
      {"fe80::1%en0", true, true},     {"fc00::1", true, true},          {"fd12:3456::1", true, true},
      {"127.0.0.1", false, false},     {"::1", false, false},            {"0.0.0.0", false, false},
      {"::", false, false},            {"224.0.0.251", false, false},    {"ff02::fb", false, false},
      {"255.255.255.255", false, false}, {"192.0.2.10", false, false},   {"198.51.100.7", false, false},
      {"203.0.113.9", false, false},   {"2001:db8::5", false, false},    {"0.1.2.3", false, false},
      {"240.0.0.1", false, false},     {"8.8.8.8", false, true},         {"2a00:1450::1", false, true},
      {"::ffff:10.0.0.1", true, true}, {"::ffff:127.0.0.1", false, false}, {"host.local", false, false},
      {"not an address", false, false}, {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(directIP(c.addr), c.direct) << c.addr;
    EXPECT_EQ(candidateIP(c.addr, false), c.direct) << c.addr;
    EXPECT_EQ(candidateIP(c.addr, true), c.withServers) << c.addr;
  }
}

TEST(DirectRules, PathKind) {
  EXPECT_EQ(pathKind("host", "192.168.1.2", "host", "192.168.1.3"), "lan");
  EXPECT_EQ(pathKind("host", "10.0.0.2", "host", "viewer-4a1b.local"), "lan");
  EXPECT_EQ(pathKind("host", "100.64.1.1", "prflx", "fd00::2"), "lan");
  EXPECT_EQ(pathKind("srflx", "8.8.4.4", "host", "192.168.1.3"), "internet");
  EXPECT_EQ(pathKind("host", "192.168.1.2", "srflx", "8.8.8.8"), "internet");
  EXPECT_EQ(pathKind("relay", "10.0.0.2", "host", "10.0.0.3"), "turn");
  EXPECT_EQ(pathKind("host", "10.0.0.2", "relay", "10.0.0.3"), "turn");
}

TEST(DirectRules, ALargeBinaryMessageGoesOutInPiecesOfSixteenKiB) {
  std::string m(40'000, '\0');
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<char>(i * 7);
  auto pieces = cutBinary(m);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 16'384u);
  EXPECT_EQ(pieces[1].size(), 16'384u);
  EXPECT_EQ(pieces[2].size(), 7'235u);
  EXPECT_EQ(pieces[0][0], 16);
  EXPECT_EQ(pieces[1][0], 16);
  EXPECT_EQ(pieces[2][0], 17);
  std::string joined;
  for (const auto& p : pieces) joined += p.substr(1);
  EXPECT_EQ(joined, m);

  // Messages that fit go whole, with their own first byte.
  EXPECT_EQ(cutBinary(std::string(16'384, '\x08')), std::vector<std::string>{std::string(16'384, '\x08')});
  auto two = cutBinary(std::string(16'385, 'x'));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], std::string("\x11") + "xx");
}

TEST(DirectRules, TheOffersCandidatesAreFiltered) {
  std::string sdp = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                    "a=candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host generation 0\r\n"
                    "a=candidate:2 1 udp 2122260223 127.0.0.1 50001 typ host\r\n"
                    "a=candidate:3 1 tcp 1518280447 192.168.1.20 9 typ host tcptype active\r\n"
                    "a=candidate:4 1 udp 2122260223 169.254.3.3 50002 typ host\r\n"
                    "a=candidate:5 1 udp 2122260223 224.0.0.1 50003 typ host\r\n"
                    "a=candidate:6 1 UDP 2122260223 4b1c.local 50004 typ host\r\n"
                    "a=candidate:7 1 udp 1686052607 8.8.8.8 50005 typ srflx raddr 0.0.0.0 rport 0\r\n"
                    "a=candidate:8 1 udp 2122260223 10.0.0.9 50006 typ host\r\n"
                    "a=candidate:garbage\r\n"
                    "a=mid:0\r\n";
  std::set<std::string> own = {"10.0.0.9"};
  auto keep = [&](const sdpCandidate& c) { return candidateIP(c.address, false) && !own.contains(c.address); };
  std::string out = filterCandidates(sdp, keep);
  EXPECT_EQ(out, "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                 "a=candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host generation 0\r\n"
                 "a=candidate:4 1 udp 2122260223 169.254.3.3 50002 typ host\r\n"
                 "a=candidate:6 1 UDP 2122260223 4b1c.local 50004 typ host\r\n"
                 "a=mid:0\r\n");
  // With ICE servers a public reflexive candidate may stay.
  EXPECT_NE(filterCandidates(sdp, [](const sdpCandidate& c) { return candidateIP(c.address, true); }).find("8.8.8.8"),
            std::string::npos);

  // A flood of candidates: only the first 64 are taken.
  std::string flood = "v=0\r\n";
  for (int i = 0; i < 10'000; ++i) flood += "a=candidate:" + std::to_string(i) + " 1 udp 1 10.0.0.1 5000 typ host\r\n";
  std::string kept = filterCandidates(flood, keep);
  std::size_t n = 0;
  for (std::size_t at = kept.find("a=candidate:"); at != std::string::npos; at = kept.find("a=candidate:", at + 1)) ++n;
  EXPECT_EQ(n, directLimits::remoteCandidates);
}

TEST(DirectRules, TheVideoOfAnOfferAndOfAnAnswer) {
  const std::string offer =
      "v=0\r\na=group:BUNDLE 0 1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 102 104 108 116 39\r\n"
      "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "a=recvonly\r\n"
      "a=rtpmap:96 VP8/90000\r\n"
      "a=rtpmap:102 H264/90000\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
      "a=rtpmap:104 H264/90000\r\n"
      "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=4d001f\r\n"
      "a=rtpmap:108 H264/90000\r\n"
      "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "a=rtpmap:116 h264/90000\r\n"
      "a=fmtp:116 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  auto v = videoOffered(offer);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->mline, 0);
  EXPECT_EQ(v->payload, 116);  // Main first, in packetization mode 1
  EXPECT_EQ(v->twccId, 4);

  std::string second = "v=0\r\nm=application 9 x\r\nm=video 9 UDP/TLS/RTP/SAVPF 108\r\na=rtpmap:108 H264/90000\r\n"
                       "a=fmtp:108 packetization-mode=1;profile-level-id=42e01f\r\n";
  ASSERT_TRUE(videoOffered(second));
  EXPECT_EQ(videoOffered(second)->mline, 1);
  EXPECT_EQ(videoOffered(second)->twccId, 0);
  EXPECT_FALSE(videoOffered("v=0\r\nm=video 9 x 96\r\na=rtpmap:96 VP8/90000\r\n"));
  EXPECT_FALSE(videoOffered("v=0\r\nm=video 0 x 108\r\na=rtpmap:108 H264/90000\r\na=fmtp:108 packetization-mode=1\r\n"));
  EXPECT_FALSE(videoOffered("v=0\r\nm=video 9 x 108\r\na=sendonly\r\na=rtpmap:108 H264/90000\r\na=fmtp:108 packetization-mode=1\r\n"));

  EXPECT_TRUE(answerSendsVideo("v=0\r\nm=video 9 x 116\r\na=sendonly\r\nm=application 9 y\r\n", 0));
  EXPECT_FALSE(answerSendsVideo("v=0\r\nm=video 0 x 116\r\na=sendonly\r\n", 0));
  EXPECT_FALSE(answerSendsVideo("v=0\r\nm=video 9 x 116\r\na=inactive\r\n", 0));
  EXPECT_FALSE(answerSendsVideo("v=0\r\nm=application 9 y\r\na=sendonly\r\n", 0));
  EXPECT_TRUE(answerSendsVideo("v=0\r\nm=application 9 y\r\nm=video 9 x 1\r\na=sendrecv\r\n", 1));
}

// The gathering watch on a test clock: when it fires for each thing seen.
TEST(DirectRules, TheGatheringWatchFiresWhenEnoughIsKnown) {
  struct Case {
    bool servers;
    std::function<void(gatherWatch&, FakeClock&)> play;
    Clock::duration fires;
  } cases[] = {
      {false, [](gatherWatch&, FakeClock&) {}, 300ms},
      {true, [](gatherWatch& w, FakeClock& c) { c.advance(40ms); w.candidate("srflx"); }, 540ms},
      {true, [](gatherWatch& w, FakeClock& c) {
         c.advance(40ms);
         w.candidate("srflx");
         c.advance(60ms);
         w.candidate("relay");
       }, 200ms},
      {true, [](gatherWatch& w, FakeClock& c) { c.advance(70ms); w.complete(); }, 70ms},
      {true, [](gatherWatch& w, FakeClock&) { w.candidate("host"); }, 5s},  // only the deadline
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    FakeClock clock;
    Context root = Context::root(clock);
    gatherWatch w(clock, cases[i].servers);
    auto start = clock.now();
    auto done = std::async(std::launch::async, [&] { return w.wait(root, start + 5s); });
    cases[i].play(w, clock);
    // Time moves on in steps of 10 ms whenever the watch waits, until it returns; after a step, the
    // next one waits until the watch has either returned or started to wait again.
    while (done.wait_for(1ms) != std::future_status::ready) {
      if (clock.blocked() == 0) continue;
      std::size_t waits = clock.waitsStarted();
      clock.advance(10ms);
      while (clock.waitsStarted() == waits && done.wait_for(1ms) != std::future_status::ready) {
      }
    }
    EXPECT_FALSE(done.get()) << i;
    EXPECT_GE(clock.now() - start, cases[i].fires) << i;
    EXPECT_LT(clock.now() - start, cases[i].fires + 11ms) << i;
  }
}

}  // namespace
}  // namespace vlm
