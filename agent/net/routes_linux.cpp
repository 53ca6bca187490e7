// The neighbour table and the default routes from rtnetlink dumps.
#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "agent/lib/fd.h"
#include "agent/lib/os.h"
#include "agent/net/host.h"
#include "agent/net/routes.h"

namespace vlm {

namespace {

// Sends one dump request and hands every message of the answer to `each` until NLMSG_DONE.
Error netlinkDump(std::uint16_t type, std::uint8_t family, const std::function<void(const nlmsghdr*)>& each) {
  Fd sock = os::makeSocket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  if (!sock) return Error("netlink: " + os::errorText(errno));
  struct {
    nlmsghdr hdr;
    rtgenmsg gen;
  } req{};
  req.hdr.nlmsg_len = sizeof req;
  req.hdr.nlmsg_type = type;
  req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.hdr.nlmsg_seq = 1;
  req.gen.rtgen_family = family;
  if (::send(sock.get(), &req, sizeof req, 0) < 0) return Error("netlink: " + os::errorText(errno));
  // Aligned because the bytes are read in place as nlmsghdr structures.
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("netlink: " + os::errorText(errno));
    }
    auto len = static_cast<unsigned>(n);
    // One read can carry several messages; NLMSG_NEXT steps to the next one and reduces len by the
    // size of the one passed.
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      // A dump may span several reads, so this marker, not the end of a buffer, is what completes
      // it.
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel reports the error as a negative errno value, hence the sign change.
        return Error("netlink: " + os::errorText(-e->error));
      }
      each(h);
    }
    if (n == 0) return {};
  }
}

std::string dotted(const void* four) {
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, four, text, sizeof text);
  return text;
}

}  // namespace

Result<std::map<std::string, std::string>> arpTable() {
  std::map<std::string, std::string> out;
  Error err = netlinkDump(RTM_GETNEIGH, AF_INET, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWNEIGH) return;
    auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(h));
    if (nd->ndm_family != AF_INET) return;
    // RTM_PAYLOAD subtracts the size of an rtmsg; ndmsg has the same 12 bytes, so the rest is the
    // length of the attributes.
    int len = static_cast<int>(RTM_PAYLOAD(h));
    std::string ip, mac;
    for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(nd) + NLMSG_ALIGN(sizeof *nd));
         RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == 4) ip = dotted(RTA_DATA(a));
      if (a->rta_type == NDA_LLADDR && RTA_PAYLOAD(a) == 6) mac = macText(static_cast<const unsigned char*>(RTA_DATA(a)));
    }
    // Both parts are required: an address that the kernel tried but could not resolve has no
    // link-layer address, and a scan leaves many of those behind.
    if (!ip.empty() && !mac.empty()) out[ip] = mac;
  });
  if (err) return fail(err);
  return out;
}

// A failed route dump is not reported: the gateways found up to then are kept, and the name
// servers are read regardless.
GatewaysAndDNS gatewayAndDNS() {
  GatewaysAndDNS out;
  (void)netlinkDump(RTM_GETROUTE, AF_INET, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    // A destination length of 0 matches every address, which is what makes a route the default
    // one.
    if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0) return;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      // A default route without a gateway attribute, such as one straight onto a link, adds
      // nothing.
      if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == 4) out.gateways.push_back(dotted(RTA_DATA(a)));
    }
  });
  out.nameServers = readResolvConf();
  return out;
}

}  // namespace vlm
