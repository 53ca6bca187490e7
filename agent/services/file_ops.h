// The file server's work on the file system: paths as the viewer gives them, the errors that plain()
// turns into sentences, folder reading, the tree walk, and the tree operations (create, remove,
// copy) that stop when their context ends. Internal to the file server.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/lib/context.h"
#include "agent/lib/error.h"

namespace vlm::fileops {

// Kinds of errors that plain() names, recognised by identity.
extern const Error notThere;
extern const Error denied;
extern const Error alreadyThere;
extern const Error aboutPath;

inline constexpr const char* existsText = "A file with that name already exists.";

// An error of a system call `op` on `path` that failed with `err` (an errno value).
Error pathError(std::string_view op, std::string_view path, int err);
// Something is at `path` already.
Error existsError(std::string_view path);

std::int64_t mtimeOf(const struct stat& st);
// The last element of a path as the viewer gave it: "." for an empty one, "/" for the root.
std::string lastElement(std::string_view p);
// The folder part of a cleaned absolute path.
std::string folderOf(const std::string& p);
std::string join(const std::string& folder, std::string_view name);
bool exists(const std::string& path);
// Whether `to` is `from` itself or lies below it.
bool inside(const std::string& from, const std::string& to);

struct dirItem {
  std::string name;
  unsigned char type = 0;  // a dirent d_type
};
// The entries of a folder sorted by name (byte order), without "." and "..".
Result<std::vector<dirItem>> readFolder(const std::string& path);
// Whether a folder entry is itself a folder, by its type and without following links.
bool entryIsDir(const std::string& folder, const dirItem& it);

// One item met by walk().
struct walkItem {
  const std::string& path;
  const std::string& rel;   // below the walk's root; empty for the root itself
  const struct stat* info;  // none when it could not be read
  Error err;                // why not, or why the folder could not be entered
  bool entering = false;    // a second visit of a folder that could not be read
};
// Visits `root` and everything below it in lexical order, folders before their contents, links
// not followed, however deep the tree. `fn` answers false to stop. Gives the context's error when
// it ended during the walk.
Error walk(const Context& ctx, const std::string& root, const std::function<bool(const walkItem&)>& fn);

// Makes a folder and its missing parents, 0755 each.
Error makeFolders(const std::string& path);
// Removes an item with everything below it, however deep; one that is not there counts as removed.
Error removeTree(const Context& ctx, const std::string& path);
// Copies the tree at `from` to `to`: folders with their missing parents, regular files created new
// (0644); links, devices and sockets skipped. Stops at the first error.
Error copyTree(const Context& ctx, const std::string& from, const std::string& to);
// Writes all of `data` to `fd`.
Error writeBytes(int fd, std::string_view data, const std::string& path);

}  // namespace vlm::fileops
