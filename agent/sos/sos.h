// Support mode: one-time remote support of a computer that is not managed. The agent opens the
// server's support WebSocket, shows the support code that the person reads to the technician, asks
// the person before a technician may connect, and runs the session in this process. The server
// drives the run with a few JSON messages; the person sees everything through a sosUI.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/helper_spec.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/json.h"
#include "agent/sos/sos_ui.h"

namespace vlm {

struct sosOpts {
  std::string Resume;  // empty, or 32 lower-case hexadecimal digits
  bool Keep = false;
  bool Staged = false;
};

// One message from the server. Keys are matched without regard to case; others are ignored.
struct sosMsg {
  std::string type, code, shown, technician, session, ticket, resume, token, client, phone;
  bool invited = false, verified = false, elevated = false, resumed = false;
};
constexpr auto jsonFields(const sosMsg*) {
  using json::field;
  using M = sosMsg;
  return std::tuple{field("type", &M::type),         field("code", &M::code),         field("shown", &M::shown),
                    field("technician", &M::technician), field("session", &M::session), field("ticket", &M::ticket),
                    field("resume", &M::resume),     field("token", &M::token),       field("client", &M::client),
                    field("phone", &M::phone),       field("invited", &M::invited),   field("verified", &M::verified),
                    field("elevated", &M::elevated), field("resumed", &M::resumed)};
}

// Decodes one server message and cleans its texts (technician at most 80 characters, "A technician"
// when empty; client 120; phone 30). None when it does not decode as such an object, its type is
// unknown, or it lacks what its type needs.
std::optional<sosMsg> parseSOS(std::string_view bytes);

// True when the file's base name marks a support-mode program ("vellmor", an optional blank,
// underscore or hyphen, then "sos", in any case, at the start).
bool isSOS(std::string_view path);

// The invite of this run: the environment's, else the program file's trailer, else the first one
// in the program's name; empty when there is none.
std::string sosInvite();
// The same from given sources: the environment value (may be null), the program's file, and the
// first command-line word.
std::string sosInviteFrom(const char* envValue, const std::string& programFile, const std::string& firstWord);

// Where the agent installer for `token` is downloaded from.
Result<std::string> sosInstallURL(std::string_view server, std::string_view token, std::string_view processor);
// Downloads the installer into the stage folder; gives the file's path.
Result<std::string> sosDownloadInstaller(const Context& ctx, const std::string& server, const std::string& token);
// "Vellmor Setup" in TMPDIR, or in /tmp.
std::string sosStageDir();
// Whether the run may remove its own program file at `path`.
bool sosDeleteOK(std::string_view path, std::string_view protectedDir, bool keep, bool staged);

// "Error: <text>" on `err`, then the wait for Enter.
void sosFail(const Error& e);
void sosFail(const Error& e, std::istream& in, std::ostream& out, std::ostream& err);

// What a run works with, so that tests can hand in their own.
struct sosParts {
  std::unique_ptr<sosUI> ui;
  std::string invite;
  std::string host;   // the computer's name
  std::string who;    // the user's login name
  bool admin = false; // the effective user is root
  std::string self;   // the program's own file
  // Runs one session until it ends: runHelper.
  std::function<Error(const Context&, const helperSpec&)> runSession;
  // Downloads the agent installer: sosDownloadInstaller.
  std::function<Result<std::string>(const Context&, const std::string& server, const std::string& token)> download;
};

// The real parts of this computer's run: the interface the environment asks for, the invite, the
// names, and the session engine.
sosParts realSOSParts();

// Runs support mode under `ctx` until the person ends it (the interface's input ends), the server
// hands over, or `ctx` ends. Fails only when the server address is not acceptable.
Error runSOSWith(const Context& ctx, const std::string& server, const sosOpts& opt, sosParts parts);

// The `sos` role.
Error runSOS(const std::string& server, const std::string& resume, bool keep, bool staged);

// Where the engine's times and lengths are set.
namespace sosTiming {
using namespace std::chrono_literals;
inline constexpr auto firstWait = 2s;      // before the second attempt
inline constexpr auto doubleBelow = 20s;   // the wait doubles while below this, so it ends at 32 s
inline constexpr auto dialLimit = 30s;     // the opening handshake
inline constexpr auto writeLimit = 10s;    // one message to the server
inline constexpr auto downloadLimit = 300s;
inline constexpr std::size_t downloadMax = 209'715'200;  // bytes of installer kept
inline constexpr auto stopLimit = 5s;      // for the run's tasks at its end
}  // namespace sosTiming

}  // namespace vlm
