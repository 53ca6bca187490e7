/*
 * Trades the enrolment token and the computer's description for a device identity. enroll copies
 * fields of the report into the request, posts it, and builds a Config from the answer; failures
 * come back as an error, with no partly filled Config.
 */
#include "agent/core/enroll.h"

#include "agent/base/client.h"
#include "build_settings.h"

namespace vlm {

namespace {

// Members in alphabetical order of their keys.
struct EnrollRequest {
  std::string agent_version;
  std::string device_type;
  std::string enroll_token;
  std::string hostname;
  std::string machine_id;
  std::string os;
  std::string platform;
  std::string serial_number;
};
constexpr auto jsonFields(const EnrollRequest*) {
  using json::field;
  using R = EnrollRequest;
  return std::tuple{field("agent_version", &R::agent_version), field("device_type", &R::device_type),
                    field("enroll_token", &R::enroll_token),   field("hostname", &R::hostname),
                    field("machine_id", &R::machine_id),       field("os", &R::os),
                    field("platform", &R::platform),           field("serial_number", &R::serial_number)};
}

// Keys missing from the answer should leave these defaults, so an answer that says nothing about
// locking gives an unlocked device.
struct EnrollAnswer {
  std::string device_id;
  std::string token;
  bool uninstall_locked = false;
  std::string uninstall_code_hash;
};
constexpr auto jsonFields(const EnrollAnswer*) {
  using json::field;
  using A = EnrollAnswer;
  return std::tuple{field("device_id", &A::device_id), field("token", &A::token),
                    field("uninstall_locked", &A::uninstall_locked),
                    field("uninstall_code_hash", &A::uninstall_code_hash)};
}

}  // namespace

Result<Config> enroll(const Context& ctx, const std::string& server, const std::string& enrollToken,
                      const Report& report) {
  // Filled by position, and the members are all strings: a changed order here or in the struct
  // would still compile but send values under the wrong keys.
  EnrollRequest req{VELLMOR_VERSION, report.device_type, enrollToken,     report.hostname,
                    report.machine_id, report.os,        report.platform, report.serial_number};
  EnrollAnswer answer;
  PostResult r = post(ctx, server, "/api/agent/enroll", "", req, &answer);
  if (r.err) return fail(r.err);
  // A post that succeeds can still lack the token, and the control channel needs it for its
  // Authorization header, so such an answer counts as a failed enrolment.
  if (answer.token.empty()) return fail("the server gave no device token");
  return Config{server, answer.device_id, answer.token, answer.uninstall_locked, answer.uninstall_code_hash};
}

}  // namespace vlm
