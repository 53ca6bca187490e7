// The record that carries one session's parameters from the service to its session process, on
// the process's standard input. Its keys are the field names as they stand, with no renaming.
#pragma once

#include <string>
#include <tuple>

#include "agent/lib/json.h"

namespace vlm {

struct helperSpec {
  std::string Server;
  std::string Session;
  std::string Ticket;
  std::string Mode;  // "tools": no screen; anything else: a full screen session
  std::string Technician;
  bool Quiet = false;  // no connected, failed or ended notices for the person at the Mac
};
constexpr auto jsonFields(const helperSpec*) {
  using json::field;
  return std::tuple{field("Server", &helperSpec::Server),         field("Session", &helperSpec::Session),
                    field("Ticket", &helperSpec::Ticket),         field("Mode", &helperSpec::Mode),
                    field("Technician", &helperSpec::Technician), field("Quiet", &helperSpec::Quiet)};
}

}  // namespace vlm
