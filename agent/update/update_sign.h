// The release signature: the text the vendor signs for every release (the agent and the helper
// app alike), the update key that checks it, and the checks of a release's description that come
// before anything is downloaded.
#pragma once

#include <string>

#include "agent/base/checkin_answer.h"
#include "agent/lib/error.h"

namespace vlm {

// The update key that every release must be signed with: 44 base64 characters, or empty when this
// agent trusts no release. Starts as the build setting.
std::string updateKey();
// Replaces the update key (tests sign with a key of their own).
void setUpdateKey(std::string key);

// "vellmor-agent-update", the file name, the version and the digest in lower case, each on a line
// of its own.
std::string signedReleaseText(const updateInfo& info);

// No error when `info.sig` is a valid Ed25519 signature of the release text by the update key.
// Otherwise "this agent carries no usable update key", "the update is not signed; it was refused"
// or "the update's signature does not match Vellmor's key; it was refused".
Error checkUpdateSignature(const updateInfo& info);

// Limits of a release's description.
namespace releaseLimits {
inline constexpr std::int64_t minSize = 1'048'576;    // 1 MiB
inline constexpr std::int64_t maxSize = 209'715'200;  // 200 MiB
inline constexpr std::size_t digestLength = 64;       // hexadecimal SHA-256
inline constexpr std::string_view filePrefix = "vellmor-agent-";
}  // namespace releaseLimits

// No error when the description can be downloaded at all: a file name of ours that names no other
// folder, a SHA-256 digest's length and a size within the limits. Otherwise "the server's
// description of the update is not usable".
Error checkDescription(const updateInfo& info);

}  // namespace vlm
