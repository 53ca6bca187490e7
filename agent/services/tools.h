#pragma once
#include <string>
#include "agent/lib/channel.h"
#include "agent/lib/context.h"
namespace vlm {
struct ToolServerParts {};
class toolServer {
 public:
  toolServer(const Context&, MessageChannel&, ToolServerParts) {}
  void receive(std::string) {}
  void closeAll() {}
};
}
