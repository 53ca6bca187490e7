// The check of the server's messages: decoded once, texts cleaned, and refused unless their type
// has what it needs.
#include "agent/base/patterns.h"
#include "agent/sos/sos.h"

namespace vlm {

std::optional<sosMsg> parseSOS(std::string_view bytes) {
  sosMsg m;
  auto doc = json::Document::parse(bytes);
  if (!doc || doc->root().kind() != json::Kind::object || json::decodeValue(doc->root(), m)) return std::nullopt;
  m.technician = sosClean(m.technician, sosLimits::name);
  if (m.technician.empty()) m.technician = sosNoName;
  m.client = sosClean(m.client, sosLimits::client);
  m.phone = sosClean(m.phone, sosLimits::phone);
  const std::string& t = m.type;
  bool valid = t == "code" || t == "ask" || t == "handover" ||
               (t == "remote_start" && !m.session.empty() && !m.ticket.empty()) ||
               (t == "elevate" && matches(Pattern::sosResume, m.resume)) ||
               (t == "install" && matches(Pattern::enrollToken, m.token) && !m.client.empty());
  if (!valid) return std::nullopt;
  return m;
}

}  // namespace vlm
