/*
 * Formats hardware addresses and filters out those that cannot identify a single host.
 */
#include "agent/net/host.h"

#include <fmt/format.h>

#include "agent/lib/text.h"

namespace vlm {

bool usableMAC(std::string_view text) {
  std::string mac = toLower(text);
  // The prefixes cover multicast groups, which stand for many machines.
  return !mac.empty() && mac != "ff:ff:ff:ff:ff:ff" && mac != "00:00:00:00:00:00" && !mac.starts_with("01:00:5e") &&
         !mac.starts_with("33:33");
}

std::string macText(const unsigned char* b) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

}  // namespace vlm
