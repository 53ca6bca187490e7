// The agent's persistent identity (agent.json), the data directory, and the escrowed recovery-key
// set.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/lib/error.h"
#include "agent/lib/json.h"

namespace vlm {

struct Config {
  std::string server;
  std::string device_id;
  std::string token;
  bool uninstall_locked = false;
  std::string uninstall_code_hash;

  bool operator==(const Config&) const = default;
};

constexpr auto jsonFields(const Config*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("server", &Config::server), field("device_id", &Config::device_id),
                    field("token", &Config::token), field("uninstall_locked", &Config::uninstall_locked, omitEmpty),
                    field("uninstall_code_hash", &Config::uninstall_code_hash, omitEmpty)};
}

// The error of a configuration without server or token.
extern const Error notEnrolled;

// The data directory: $VELLMOR_AGENT_DIR when set and non-empty, else the system folder for root,
// else ".vellmor-agent" in the home folder. Not created.
std::string dataDir();
// Creates the data directory with its parents, mode 0700.
Error prepareDataDir();
// A file in the data directory.
std::string dataPath(std::string_view name);
std::string configPath();

// Reads agent.json. Read and decode errors are returned as they are; a record without server or
// token gives notEnrolled ("the agent is not enrolled").
Result<Config> loadConfig();
// Writes agent.json atomically through "agent.json.tmp" (mode 0600); a failure leaves the previous
// file intact.
Error saveConfig(const Config& config);

// ---- Escrowed recovery keys ----

// Upper case, without leading and trailing "{", "}" and blanks.
std::string normaliseKeyID(std::string_view id);

namespace detail {
struct EscrowedSet {
  std::mutex mu;
  std::set<std::string> ids;
};
EscrowedSet& escrowedSet();
}  // namespace detail

// Replaces the set with the normalised IDs of a check-in answer's list; an absent list changes
// nothing, an empty one clears the set.
void setEscrowed(const std::optional<std::vector<std::string>>& ids);

// A copy of the volumes in which each volume's recovery keys hold only those the server does not
// hold yet, in their order. Volume is any record with `std::optional<std::vector<Key>> keys` whose
// Key has a text `id`.
template <class Volume>
std::optional<std::vector<Volume>> withoutEscrowed(const std::optional<std::vector<Volume>>& volumes) {
  if (!volumes) return std::nullopt;
  auto& set = detail::escrowedSet();
  std::lock_guard lock(set.mu);
  std::vector<Volume> out = *volumes;
  for (Volume& v : out) {
    if (!v.keys) continue;
    std::erase_if(*v.keys, [&](const auto& key) { return set.ids.contains(normaliseKeyID(key.id)); });
  }
  return out;
}

// ---- Shared errors ----

// The error of a helper app whose signature does not check.
Error appErr(std::string_view text);

}  // namespace vlm
