#pragma once
#include <cstdint>
#include <string_view>
#include "agent/lib/channel.h"
#include "agent/lib/context.h"
namespace vlm {
struct FileServerParts {};
class fileServer {
 public:
  fileServer(const Context&, MessageChannel&, FileServerParts) {}
  void receive(std::string_view) {}
  void chunk(std::string_view) {}
  void ack(std::uint32_t) {}
  void closeAll() {}
};
}
