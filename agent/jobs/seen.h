// The seen store: the keys of verified commands already taken, kept in script-commands-seen.json so
// that a command delivered again, also after a restart, does not run twice.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vlm {

// The store keeps at most this many keys. When a new key would pass it, the keys whose commands
// have expired go first (such a command is refused as expired anyway), and only when none has
// expired the oldest key: never more than needed, so a flood cannot empty the store.
inline constexpr std::size_t maxSeenKeys = 5000;

// The store's path in the data directory. The file is a JSON object with the keys in the order
// they were taken, each with its command's expiry as RFC 3339 text; files that give true instead
// of an expiry (as earlier versions wrote) are read too, their keys counting as not expired.
std::string seenPath();

// True when `key` was taken before; otherwise records it with its command's expiry (and rewrites
// the file) and gives false. The file is read on first use. Only verified commands may be recorded
// here. Keys: a script's command_id, or "patch:", "updates:", "apps:", "file:" or "discover:"
// followed by the command_id.
bool alreadySeen(std::string_view key, std::optional<std::chrono::system_clock::time_point> expires,
                 std::chrono::system_clock::time_point now);

// True the first time a refused command's key is given, false after: so that a refused command
// delivered again is answered once. Kept in memory only and bounded (a flood of refusals forgets
// older refusals), so it can never push a key out of the store above.
bool firstRefusal(std::string_view key);

// Drops the keys held in memory (and the refusals), so that the next use reads the file again, as a restarted
// service would.
void reloadSeenStore();

}  // namespace vlm
