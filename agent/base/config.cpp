/*
 * Locates the agent's data directory, reads and writes the identity file in it, and holds the
 * process-wide set of recovery-key IDs that the server has. The paths are worked out again on each
 * call, so a changed environment or effective user id moves them. Saving creates the directory
 * first, while loading expects the file to be there. The key set is filled by setEscrowed and read
 * by withoutEscrowed, both under its mutex.
 */
#include "agent/base/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agent/lib/file.h"

namespace vlm {

const Error notEnrolled = Error::sentinel("the agent is not enrolled");

namespace {
constexpr const char* rootDataDir = "/Library/Application Support/Vellmor/data";

Error fileError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

std::string homeDir() {
  // An empty HOME counts as unset, and the account database is asked next.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}
}  // namespace

std::string dataDir() {
  if (const char* d = std::getenv("VELLMOR_AGENT_DIR"); d && *d) return d;
  if (::geteuid() == 0) return rootDataDir;
  std::string home = homeDir();
  // Without a home folder the path is relative, so it then depends on the working directory.
  return home.empty() ? ".vellmor-agent" : home + "/.vellmor-agent";
}

Error prepareDataDir() {
  std::string dir = dataDir();
  // Missing parents are made 0700 as well: a folder made for the data directory is nobody else's.
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    // "/a/b" gives "/a", then "/a/b": the search starts at index 1 to pass over the leading slash,
    // and npos makes substr take the whole path on the last round.
    std::string part = dir.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return fileError("mkdir", part, errno);
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fileError("stat", dir, errno);
  // mkdir reports EEXIST for a plain file too, so the loop above does not prove that this is a
  // directory.
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("mkdir {}: not a directory", dir));
  // mkdir's mode passes through the umask, and an existing folder keeps its own; the data directory
  // holds secrets.
  if (::chmod(dir.c_str(), 0700) != 0) return fileError("chmod", dir, errno);
  return {};
}

std::string dataPath(std::string_view name) { return fmt::format("{}/{}", dataDir(), name); }

std::string configPath() { return dataPath("agent.json"); }

Result<Config> loadConfig() {
  auto text = readFile(configPath());
  if (!text) return fail(text.error());
  Config c;
  if (Error e = json::decode(*text, c)) return fail(e);
  if (c.server.empty() || c.token.empty()) return fail(notEnrolled);
  return c;
}

Error saveConfig(const Config& config) {
  if (Error e = prepareDataDir()) return e;
  return replaceFile(configPath(), json::encode(config, 2), 0600);
}

std::string normaliseKeyID(std::string_view id) {
  auto trimmed = [](char c) { return c == '{' || c == '}' || c == ' '; };
  while (!id.empty() && trimmed(id.front())) id.remove_prefix(1);
  while (!id.empty() && trimmed(id.back())) id.remove_suffix(1);
  // Only ASCII letters change, whatever the locale: "{ab-1f} " becomes "AB-1F".
  std::string out(id);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

namespace detail {
EscrowedSet& escrowedSet() {
  static EscrowedSet set;
  return set;
}
}  // namespace detail

void setEscrowed(const std::optional<std::vector<std::string>>& ids) {
  if (!ids) return;
  // Built before the lock is taken, so readers wait only for the move.
  std::set<std::string> next;
  for (const auto& id : *ids) next.insert(normaliseKeyID(id));
  auto& set = detail::escrowedSet();
  std::lock_guard lock(set.mu);
  set.ids = std::move(next);
}

Error appErr(std::string_view text) { return Error(fmt::format("the app's signature does not check: {}", text)); }

}  // namespace vlm
