// One remote support session, from the relay dial to the end notice: the session engine's entry
// and the pieces of it that other parts of the session use.
#pragma once

#include <string>
#include <string_view>

#include "agent/base/helper_spec.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"

namespace vlm {

// The relay address of a session: an http(s) server address becomes ws(s), with the relay's
// path and the session identifier as it stands.
std::string wsURL(std::string_view server, std::string_view session);

}  // namespace vlm
