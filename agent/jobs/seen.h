// The seen store: the keys of commands already taken, kept in script-commands-seen.json so that a
// command delivered again, also after a restart, does not run twice.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vlm {

// Past this many keys the store starts over with only the newest one, so the file stays small.
inline constexpr std::size_t maxSeenKeys = 5000;

// The store's path in the data directory.
std::string seenPath();

// True when `key` was taken before; otherwise records it (and rewrites the file) and gives false.
// The file is read on first use. Keys: a script's command_id, or "patch:", "updates:", "apps:",
// "file:" or "discover:" followed by the command_id.
bool alreadySeen(std::string_view key);

// Drops the keys held in memory, so that the next use reads the file again, as a restarted
// service would.
void reloadSeenStore();

}  // namespace vlm
