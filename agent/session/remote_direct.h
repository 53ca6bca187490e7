// The rules of the direct link that do not depend on the WebRTC stack: the signalling message and
// its checks, which ICE servers and which network addresses a connection may use, the path kind of
// a connection, the cutting of large binary messages into channel-sized pieces, and the watch that
// says when enough local candidates are known to answer an offer without trickling.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/lib/chan.h"
#include "agent/lib/clock.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/json.h"

namespace vlm {

// Every limit and timing of the direct link, in one place.
namespace directLimits {
using namespace std::chrono_literals;
inline constexpr int offers = 6;  // per session; the seventh is refused
inline constexpr int probes = 4;  // route checks per session
inline constexpr auto probeLifetime = 30s;
inline constexpr std::size_t iceServers = 4;  // the first valid ones are used
inline constexpr std::size_t iceTextMax = 200;  // characters of a URL, a user name or a credential
inline constexpr std::uint16_t portMin = 50'300, portMax = 50'399;  // local UDP ports
// ICE: the time without an answer to checks after which the connection has failed, with ICE
// servers and without.
inline constexpr auto iceFailedServers = 20s, iceFailedLocal = 10s;
inline constexpr auto iceDisconnectedServers = 7s, iceDisconnectedLocal = 4s;
inline constexpr auto keepAliveServers = 2s, keepAliveLocal = 1s;
// The answer goes out at the latest this long after the local description was set.
inline constexpr auto answerServers = 5s, answerLocal = 3s;
inline constexpr auto probeAnswer = 5s;
// Gathering watch: with servers, this long after the first server-reflexive candidate, or this long
// once a relayed one came too; without servers, this long after the start.
inline constexpr auto gatherReflexive = 500ms, gatherRelayed = 100ms, gatherLocal = 300ms;
// Binary sends wait while more than this is buffered on the channel, looking again this often.
inline constexpr std::size_t bufferedHigh = 512 * 1024;  // bytes
inline constexpr auto bufferedRecheck = 10ms;
inline constexpr std::size_t channelMessage = 16'384;  // bytes: larger binary messages are cut
inline constexpr std::uint8_t pieceKind = 16, lastPieceKind = 17;
inline constexpr std::size_t signallingMax = 65'536;  // bytes of one "rtc" message
// Candidates of one offer taken at most; the rest of a flood is dropped.
inline constexpr std::size_t remoteCandidates = 64;
inline constexpr int rtpMTU = 1'200;  // bytes of one RTP packet
inline constexpr int minBps = 150'000, maxBps = 8'000'000;  // the estimator's bounds
inline constexpr auto requestLimit = 10s;  // for answering an offer or a route check
}  // namespace directLimits

struct iceServer {
  std::vector<std::string> urls;
  std::string username, credential;
};
constexpr auto jsonFields(const iceServer*) {
  using json::field;
  return std::tuple{field("urls", &iceServer::urls), field("username", &iceServer::username, json::omitEmpty),
                    field("credential", &iceServer::credential, json::omitEmpty)};
}

// The signalling message of the direct link: the viewer's carry `t` = "rtc", the Mac's `type` = "rtc".
struct rtcMsg {
  std::string t, type, kind, sdp;
  bool view_only = false;
  std::string said;
  std::vector<iceServer> ice;
  std::string path;
};
constexpr auto jsonFields(const rtcMsg*) {
  using json::field;
  return std::tuple{field("t", &rtcMsg::t, json::omitEmpty),         field("type", &rtcMsg::type, json::omitEmpty),
                    field("kind", &rtcMsg::kind),                     field("sdp", &rtcMsg::sdp, json::omitEmpty),
                    field("view_only", &rtcMsg::view_only, json::omitEmpty), field("said", &rtcMsg::said, json::omitEmpty),
                    field("ice", &rtcMsg::ice, json::omitEmpty),       field("path", &rtcMsg::path, json::omitEmpty)};
}

// The viewer's signalling message, checked: "too long", "not a signalling message", "not an offer for
// a data channel" or "unknown kind" when it is not one this link answers.
Result<rtcMsg> parseRTC(std::string_view bytes);

// The servers the stack is given: at most four, each with clean URLs of the ICE schemes, and a TURN
// server only with its user name and credential.
std::vector<iceServer> validICE(const std::vector<iceServer>& servers);

// What the stack is set up with for one connection.
struct directSettings {
  std::vector<iceServer> ice;
  bool hasServers = false;
  std::chrono::milliseconds disconnected{}, failed{}, keepAlive{}, answerDeadline{};
};
directSettings settingsFor(const rtcMsg& m);

// Private (10/8, 172.16/12, 192.168/16, fc00::/7), link-local or shared (100.64/10) addresses; never
// loopback nor anything that does not parse.
bool directIP(std::string_view address);
// Whether a connection may use the address, on this side or the viewer's: only the local network
// without ICE servers; with them also public addresses, but never loopback, multicast, unspecified,
// documentation or reserved ones.
bool candidateIP(std::string_view address, bool hasServers);
// "turn" when either end is relayed, "lan" when both are on the local network, else "internet".
std::string pathKind(std::string_view localType, std::string_view localAddress, std::string_view remoteType,
                     std::string_view remoteAddress);

// One a=candidate line, the parts the link looks at.
struct sdpCandidate {
  std::string transport, address, type;
  int port = 0;
};
std::optional<sdpCandidate> parseCandidate(std::string_view line);
// The SDP with the a=candidate lines that `keep` refuses, that are not UDP, or that come after the
// first `most`, taken out; everything else as it was. A name ending in ".local" is kept for the
// stack to resolve (the selected pair is checked again once it is known).
std::string filterCandidates(std::string_view sdp, const std::function<bool(const sdpCandidate&)>& keep,
                             std::size_t most = directLimits::remoteCandidates);

// The video the viewer offers to receive: its m-line's index among all m-lines, the payload type of
// the H.264 format this side sends (the first offered of the formats it prefers, in order), and the
// offer's identifier of the transport-wide sequence number extension (0 without one).
struct offeredVideo {
  int mline = -1;
  int payload = 0;
  int twccId = 0;
};
// H.264 formats this side prefers, in order: the profile-level-id of each, packetization mode 1.
inline constexpr const char* h264Profiles[] = {"4d001f", "640c1f", "42e01f", "42001f"};
inline constexpr const char* twccURI = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// None when the offer has no video m-line that receives, or no H.264 format in packetization mode 1.
std::optional<offeredVideo> videoOffered(std::string_view sdp);

// Whether the m-line at `mline` of an answer sends video (its port is not 0 and it is sendonly or
// sendrecv).
bool answerSendsVideo(std::string_view sdp, int mline);

// A binary message as it goes over a channel: whole when it fits one channel message, else pieces of
// kind 16 with the last one of kind 17, each the kind byte and up to 16,383 bytes of the message.
std::vector<std::string> cutBinary(std::string_view message);

// Says when enough local candidates are known to answer. With ICE servers: at the end of gathering,
// 500 ms after the first server-reflexive candidate, or 100 ms once a relayed one came as well,
// whichever is first; without servers 300 ms after the start. The stack's threads report what they
// find; one task waits.
class gatherWatch {
 public:
  gatherWatch(Clock& clock, bool hasServers);
  // The watch starts now: call it just before the stack starts gathering.
  void start();
  // A local candidate of this type ("host", "srflx", "relay", ...) was found.
  void candidate(std::string_view type);
  // Gathering has ended.
  void complete();
  // Waits until enough is known or `deadline` passes; the context's error when it ends first.
  Error wait(const Context& ctx, Clock::time_point deadline);

 private:
  // When the watch fires, from what has been seen; none while it waits for more.
  std::optional<Clock::time_point> firesAt() const;

  Clock& clock_;
  const bool hasServers_;
  Clock::time_point start_;  // guarded by mu_
  Signal changed_;
  mutable std::mutex mu_;  // guards the fields below
  bool complete_ = false;
  std::optional<Clock::time_point> reflexive_, relayed_;
};

}  // namespace vlm
