#include "agent/services/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "agent/lib/fd.h"
#include "agent/lib/os.h"
#include "agent/lib/text.h"

namespace vlm::fileops {

const Error notThere = Error::sentinel("not there");
const Error denied = Error::sentinel("denied");
const Error alreadyThere = Error::sentinel("already there");
const Error aboutPath = Error::sentinel("about a path");

Error pathError(std::string_view op, std::string_view path, int err) {
  const Error& kind = err == ENOENT                  ? notThere
                      : err == EACCES || err == EPERM ? denied
                      : err == EEXIST                 ? alreadyThere
                                                      : aboutPath;
  // The system's own text sits one level down, for plain() to find.
  Error sys = Error::wrap(kind, os::errorText(err));
  return Error::wrap(sys, fmt::format("{} {}: {}", op, path, sys.message()));
}

Error existsError(std::string_view path) { return Error::wrap(alreadyThere, fmt::format("{}: file exists", path)); }

std::int64_t mtimeOf(const struct stat& st) { return static_cast<std::int64_t>(st.st_mtime); }

std::string lastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(baseName(p));
}

std::string folderOf(const std::string& p) {
  auto at = p.rfind('/');
  if (at == 0 || at == std::string::npos) return "/";
  return p.substr(0, at);
}

std::string join(const std::string& folder, std::string_view name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool inside(const std::string& from, const std::string& to) {
  if (from == "/") return true;
  return to == from || (to.size() > from.size() && to.compare(0, from.size(), from) == 0 && to[from.size()] == '/');
}

Result<std::vector<dirItem>> readFolder(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return fail(pathError("open", path, errno));
  std::vector<dirItem> items;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    items.push_back({std::string(n), e->d_type});
  }
  int err = errno;
  ::closedir(d);
  if (err) return fail(pathError("readdirent", path, err));
  std::sort(items.begin(), items.end(), [](const dirItem& a, const dirItem& b) { return a.name < b.name; });
  return items;
}

bool entryIsDir(const std::string& folder, const dirItem& it) {
  if (it.type != DT_UNKNOWN) return it.type == DT_DIR;
  struct stat st;
  return ::lstat(join(folder, it.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error walk(const Context& ctx, const std::string& root, const std::function<bool(const walkItem&)>& fn) {
  struct frame {
    std::string path, rel;
    std::vector<dirItem> items;
    std::size_t next = 0;
  };
  // The folders being walked are kept here, not on the call stack, so that depth costs only memory.
  std::vector<frame> stack;
  auto visit = [&](const std::string& path, const std::string& rel) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fn({path, rel, nullptr, pathError("lstat", path, errno)});
    if (!fn({path, rel, &st, {}})) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    auto items = readFolder(path);
    if (!items) return fn({path, rel, &st, items.error(), true});
    stack.push_back({path, rel, std::move(*items)});
    return true;
  };
  if (!visit(root, "")) return {};
  while (!stack.empty()) {
    if (ctx.done()) return ctx.err();
    frame& f = stack.back();
    if (f.next == f.items.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = f.items[f.next++].name;
    std::string path = join(f.path, name), rel = f.rel.empty() ? name : f.rel + "/" + name;
    if (!visit(path, rel)) return {};
  }
  return {};
}

Error makeFolders(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  if (path != "/") {
    if (Error e = makeFolders(folderOf(path))) return e;
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return pathError("mkdir", path, errno);
  return {};
}

namespace {

Error unlinkOne(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("unlinkat", path, errno);
  return {};
}

Error removeFolder(const std::string& path) {
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return pathError("unlinkat", path, errno);
  return {};
}

Error copyFile(const Context& ctx, const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return pathError("open", from, errno);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out) return pathError("open", to, errno);
  std::string buf(1 << 16, '\0');
  for (;;) {
    if (ctx.done()) return ctx.err();
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("read", from, errno);
    if (n == 0) break;
    if (Error e = writeBytes(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)), to)) return e;
  }
  if (::close(out.release()) != 0) return pathError("close", to, errno);
  return {};
}

}  // namespace

Error removeTree(const Context& ctx, const std::string& root) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return errno == ENOENT ? Error() : pathError("lstat", root, errno);
  if (!S_ISDIR(st.st_mode)) return unlinkOne(root);
  struct frame {
    std::string path;
    std::vector<dirItem> items;
    std::size_t next = 0;
  };
  std::vector<frame> stack;
  auto enter = [&](const std::string& path) -> Error {
    auto items = readFolder(path);
    if (!items) return items.error();
    stack.push_back({path, std::move(*items)});
    return {};
  };
  if (Error e = enter(root)) return e;
  while (!stack.empty()) {
    if (ctx.done()) return ctx.err();
    if (stack.back().next == stack.back().items.size()) {
      std::string done = std::move(stack.back().path);
      stack.pop_back();
      if (Error e = removeFolder(done)) return e;
      continue;
    }
    frame& f = stack.back();
    std::string child = join(f.path, f.items[f.next++].name);
    if (::lstat(child.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return pathError("lstat", child, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      if (Error e = enter(child)) return e;
    } else if (Error e = unlinkOne(child)) {
      return e;
    }
  }
  return {};
}

Error copyTree(const Context& ctx, const std::string& from, const std::string& to) {
  Error err;
  Error ended = walk(ctx, from, [&](const walkItem& it) {
    if (it.err) {
      err = it.err;
      return false;
    }
    std::string target = it.rel.empty() ? to : to + "/" + it.rel;
    if (S_ISDIR(it.info->st_mode)) err = makeFolders(target);
    else if (S_ISREG(it.info->st_mode)) err = copyFile(ctx, it.path, target);
    return !err;
  });
  return err ? err : ended;
}

Error writeBytes(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("write", path, errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace vlm::fileops
