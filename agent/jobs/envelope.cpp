/*
 * Rebuilds the canonical text of a received command from its own fields and checks the command
 * against it. Each verify function passes that text to verifyEnvelope for the key, signature,
 * device and time checks, then applies the rules of its kind. The command key is shared by the
 * whole process behind a mutex and read afresh for each check. The order of the fields in
 * signedBytes is a contract with the signer: moving, adding or dropping one makes every signature
 * of that kind fail.
 */
#include "agent/jobs/envelope.h"

#include <mutex>


#include "agent/base/patterns.h"
#include "agent/jobs/interpreters.h"
#include "agent/lib/crypto.h"
#include "agent/lib/text.h"
#include "agent/lib/times.h"
#include "build_settings.h"

namespace vlm {

namespace {
// Holds the key as base64 text. It is decoded at each check, so a malformed key shows up as a
// refused command and not when it is set.
struct KeySetting {
  std::mutex mu;
  std::string key = VELLMOR_COMMAND_KEY;
};

KeySetting& keySetting() {
  // Built on first use, which C++ makes safe across threads and independent of the order of static
  // initialisation.
  static KeySetting s;
  return s;
}
}  // namespace

std::string commandKey() {
  KeySetting& s = keySetting();
  std::lock_guard lock(s.mu);
  // Returns a copy made under the lock, so a later setCommandKey cannot change the text while a
  // check uses it.
  return s.key;
}

void setCommandKey(std::string key) {
  KeySetting& s = keySetting();
  std::lock_guard lock(s.mu);
  s.key = std::move(key);
}

namespace {

// Keeps the order and adds no escaping: "a" and "b" with "," give "a,b", and an empty list gives
// an empty text.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// The fields joined by "|".
template <class... Parts>
std::string signedText(const Parts&... parts) {
  std::string out;
  // A flag, not a test for an empty text, because an empty first field must still be followed by
  // its separator. Empty fields keep their place: "t", "", "x" give "t||x".
  bool first = true;
  auto add = [&](std::string_view p) {
    if (!first) out.push_back('|');
    first = false;
    out.append(p);
  };
  (add(parts), ...);
  return out;
}

std::string decimal(std::int64_t n) { return std::to_string(n); }
std::string_view boolean(bool b) { return b ? "true" : "false"; }

// What a command offers to the checks shared by every kind.
struct Envelope {
  std::string_view trusts;  // "script commands", ...: what an empty command key does not trust
  std::string signedText;
  // The references point into the command, so an Envelope must not outlive it. Here each one is a
  // temporary that lasts for the verifyEnvelope call.
  const std::string& signature;
  const std::string& deviceID;
  const std::string& expiresAt;
  const std::string* notBefore;  // none for restart prompts
};

// Returns an empty Error when everything passes. The signature comes before the device and the
// times, so those are judged only once they are known to be what was signed.
Error verifyEnvelope(const Envelope& e, std::string_view thisDevice, WallTime now) {
  std::string key = commandKey();
  if (key.empty()) return errorf("this agent has no command key: {} are not trusted", e.trusts);
  auto raw = base64Decode(key);
  // An Ed25519 public key is exactly 32 bytes, which is 44 base64 characters with padding.
  if (!raw || raw->size() != 32) return Error("command key is damaged");
  auto sig = base64Decode(e.signature);
  if (!sig || !ed25519Verify(*raw, e.signedText, *sig)) return Error("signature");
  if (e.deviceID != thisDevice) return Error("wrong device");
  auto expires = parseRFC3339(e.expiresAt);
  // An unreadable expiry refuses the command. The exact moment of expiry still passes, and no
  // clock skew is allowed on this side.
  if (!expires || now > *expires) return Error("expired");
  if (e.notBefore) {
    // A clock a little behind the console's must not refuse fresh commands; an unreadable
    // not-before is no reason to refuse either.
    auto notBefore = parseRFC3339(*e.notBefore);
    // With 120 seconds allowed and now at 12:00:00, a not-before of 12:02:00 passes and 12:02:01
    // is refused.
    if (notBefore && *notBefore > now + clockSkewAllowed) return Error("not yet valid (clock)");
  }
  return {};
}

}  // namespace

std::string signedBytes(const ScriptCommand& c) {
  // Inputs a=1 and b=2 become "a=1", "b=2", each closed by a line end; without inputs the signed
  // text ends in "|".
  std::string inputs;
  for (const auto& [k, v] : c.inputs) {  // std::map: ascending byte order
    inputs.append(k);
    inputs.push_back('=');
    inputs.append(v);
    inputs.push_back('\n');
  }
  // The leading tag differs for each kind, so a signature made for one kind does not fit another.
  return signedText("vellmor-script-v1", c.command_id, c.run_id, c.run_target_id, c.device_id, c.language,
                    c.content_sha256, c.run_as, decimal(c.timeout_seconds), boolean(c.may_reboot), c.not_before_utc,
                    c.expires_at_utc, inputs);
}

std::string signedBytes(const AppsCommand& c) {
  // All fields are signed whatever the action, including those that verifyApps does not check for
  // it.
  return signedText("vellmor-apps-v1", c.command_id, c.target_id, c.device_id, c.action, c.package_id, c.version,
                    c.product_code, c.not_before_utc, c.expires_at_utc);
}

std::string signedBytes(const DiscoverCommand& c) {
  return signedText("vellmor-discover-v1", c.command_id, c.job_id, c.device_id, boolean(c.snmp), c.not_before_utc,
                    c.expires_at_utc);
}

std::string signedBytes(const FileCommand& c) {
  return signedText("vellmor-file-v1", c.command_id, c.run_id, c.device_id, c.file_id, c.sha256, decimal(c.size),
                    c.name, joined(c.args, " "), c.not_before_utc, c.expires_at_utc);
}

std::string signedBytes(const PatchCommand& c) {
  // The order of the items is signed too: the same updates in another order need another
  // signature.
  return signedText("vellmor-patch-v1", c.command_id, c.target_id, c.device_id, c.kind, joined(c.items, ","),
                    c.not_before_utc, c.expires_at_utc);
}

std::string signedBytes(const RestartPrompt& c) {
  return signedText("vellmor-restart-v1", c.prompt_id, c.device_id, c.reason, c.deadline_utc, decimal(c.defers_max),
                    c.expires_at_utc);
}

std::string signedBytes(const UpdatesCommand& c) {
  return signedText("vellmor-updates-v1", c.command_id, c.target_id, c.device_id, joined(c.update_ids, ","),
                    c.not_before_utc, c.expires_at_utc);
}

Result<Interpreter> verifyScript(const ScriptCommand& c, std::string_view deviceID, WallTime now) {
  // Inputs are signed as "key=value" lines: a line end in a value, or "=" in a key, would let two
  // different sets of inputs sign the same bytes, so a relayed command could be changed unnoticed.
  for (const auto& [key, value] : c.inputs) {
    if (value.find('\n') != std::string::npos)
      return fail(errorf("input {} holds a line end, which its signature cannot tell apart from more inputs", quote(key)));
    // A value may hold "=", because the first one on a line ends the key: "a=b=c" can only mean
    // key a with value b=c.
    if (key.find_first_of("=\n") != std::string::npos)
      return fail(errorf("input name {} holds \"=\" or a line end, which its signature cannot tell apart", quote(key)));
  }
  if (Error e = verifyEnvelope({"script commands", signedBytes(c), c.server_signature, c.device_id, c.expires_at_utc,
                                &c.not_before_utc},
                               deviceID, now))
    return fail(e);
  auto code = base64Decode(c.code);
  if (!code) return fail("code unreadable");
  // This ties the body to the signature, which covers only the fingerprint. Lowering the case lets
  // an upper-case digest match, while the signed text keeps it as received.
  if (sha256Hex(*code) != toLower(c.content_sha256)) return fail("code fingerprint does not match the approved version");
  if (c.run_as != "system") return fail("run as the signed-in user is not supported by this agent yet");
  if (c.timeout_seconds < 1 || c.timeout_seconds > maxScriptSeconds) return fail("timeout out of range");
  return interpreter(c.language);
}

Error verifyCommand(const ScriptCommand& c, std::string_view deviceID, WallTime now) {
  // Runs the whole of verifyScript, interpreter lookup included, and keeps only the error.
  auto interp = verifyScript(c, deviceID, now);
  return interp ? Error() : interp.error();
}

Error verifyApps(const AppsCommand& c, std::string_view deviceID, WallTime now) {
  if (Error e = verifyEnvelope({"install commands", signedBytes(c), c.server_signature, c.device_id, c.expires_at_utc,
                                &c.not_before_utc},
                               deviceID, now))
    return e;
  if (c.action == "remove") {
    // A removal is judged by its product code alone; package and version are not looked at.
    if (!matches(Pattern::productCode, c.product_code)) return Error("the product code is not valid");
  } else if (c.action == "install" || c.action == "upgrade") {
    if (!matches(Pattern::packageID, c.package_id) || !matches(Pattern::packageVersion, c.version))
      return Error("the package or version is not valid");
  } else {
    return Error("unknown action");
  }
  return {};
}

Error verifyDiscover(const DiscoverCommand& c, std::string_view deviceID, WallTime now) {
  // This kind has no rules beyond the shared ones.
  return verifyEnvelope({"discovery commands", signedBytes(c), c.server_signature, c.device_id, c.expires_at_utc,
                         &c.not_before_utc},
                        deviceID, now);
}

Error verifyFile(const FileCommand& c, std::string_view deviceID, WallTime now) {
  if (Error e = verifyEnvelope({"file commands", signedBytes(c), c.server_signature, c.device_id, c.expires_at_utc,
                                &c.not_before_utc},
                               deviceID, now))
    return e;
  // Sizes from 1 to 104,857,600 bytes pass, both ends included. The name is lowered for the
  // pattern only; the signature covers it as received.
  if (!matches(Pattern::fileRunID, c.run_id) || !matches(Pattern::fileRunSHA256, c.sha256) || c.size < 1 ||
      c.size > maxFileBytes || !matches(Pattern::fileRunName, toLower(c.name)))
    return Error("the file is not described properly");
  if (c.args.size() > maxFileArgs) return Error("too many arguments");
  for (const auto& a : c.args) {
    if (!matches(Pattern::fileRunArg, a)) return Error("an argument is not allowed");
  }
  return {};
}

Error verifyPatch(const PatchCommand& c, std::string_view deviceID, WallTime now) {
  if (Error e = verifyEnvelope({"patch commands", signedBytes(c), c.server_signature, c.device_id, c.expires_at_utc,
                                &c.not_before_utc},
                               deviceID, now))
    return e;
  if (c.kind != "mac") return errorf("{} cannot run on this computer", quote(c.kind));
  if (c.items.empty() || c.items.size() > maxPatchItems) return Error("no updates named, or too many");
  // One bad name refuses the whole command, so no part of the list is accepted alone.
  for (const auto& item : c.items) {
    if (!matches(Pattern::macUpdateName, item)) return Error("an update name is not valid");
  }
  return {};
}

Error verifyRestart(const RestartPrompt& c, std::string_view deviceID, WallTime now) {
  if (Error e = verifyEnvelope(
          {"restart prompts", signedBytes(c), c.server_signature, c.device_id, c.expires_at_utc, nullptr}, deviceID,
          now))
    return e;
  // The deadline only has to be readable here; it is not compared with now.
  if (!parseRFC3339(c.deadline_utc)) return Error("no deadline");
  // Zero defers is valid. The reason is measured in bytes, so a UTF-8 letter outside ASCII counts
  // more than once towards the 200.
  if (c.defers_max < 0 || c.defers_max > maxDefers || c.reason.size() > maxPromptReason)
    return Error("not a valid prompt");
  return {};
}

Error verifyUpdates(const UpdatesCommand& c, std::string_view deviceID, WallTime now) {
  if (Error e = verifyEnvelope({"update commands", signedBytes(c), c.server_signature, c.device_id, c.expires_at_utc,
                                &c.not_before_utc},
                               deviceID, now))
    return e;
  // From 1 to 100 IDs pass; the count is checked before any ID is matched.
  if (c.update_ids.empty() || c.update_ids.size() > maxUpdateIDs) return Error("no updates named, or too many");
  for (const auto& id : c.update_ids) {
    if (!matches(Pattern::updateID, id)) return Error("an update ID is not valid");
  }
  return {};
}

}  // namespace vlm
