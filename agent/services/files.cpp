/*
 * Answers the viewer's file requests and moves file contents both ways in frames over the relay. A
 * request is decoded and dispatched by its op; put and cancel stay on the receiving thread, the
 * others get a task each. Paths in a request are cleaned before they reach a system call, and
 * system failures become Error chains from which the viewer's sentence is made. Downloads wait for
 * an ack after each frame, uploads answer each frame, and both are found by request id in maps
 * shared under one mutex. Uploaded data gathers in a partial file that takes the final name once
 * complete.
 */
#include "agent/services/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "agent/inventory/mac_readers.h"
#include "agent/inventory/sysinfo.h"
#include "agent/lib/chan.h"
#include "agent/lib/fd.h"
#include "agent/lib/os.h"
#include "agent/lib/text.h"

namespace vlm {

// ---- Errors ----

namespace {

const Error notThere = Error::sentinel("not there");
const Error denied = Error::sentinel("denied");
const Error alreadyThere = Error::sentinel("already there");
const Error aboutPath = Error::sentinel("about a path");

const char* const existsText = "A file with that name already exists.";

// An error of a system call on `path`. The kinds that plain() names are marked by identity; the
// system's own text sits one level down for the others.
Error pathError(std::string_view op, std::string_view path, int err) {
  // The chain has three levels: the text with operation and path, the system's own text, then the
  // marker. plain() finds the middle level by looking for the error whose cause is aboutPath, so a
  // change to this nesting must be made there too.
  const Error& kind = err == ENOENT                  ? notThere
                      : err == EACCES || err == EPERM ? denied
                      : err == EEXIST                 ? alreadyThere
                                                      : aboutPath;
  Error sys = Error::wrap(kind, os::errorText(err));
  return Error::wrap(sys, fmt::format("{} {}: {}", op, path, sys.message()));
}

// For a target found by a look beforehand, with no errno to report; it carries the same marker as
// EEXIST, so the viewer reads the same sentence.
Error existsError(std::string_view path) { return Error::wrap(alreadyThere, fmt::format("{}: file exists", path)); }

std::int64_t mtimeOf(const struct stat& st) { return static_cast<std::int64_t>(st.st_mtime); }

// The last element of a path as the viewer gave it: "." for an empty one, "/" for the root.
std::string lastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(baseName(p));
}

// The folder part of a cleaned absolute path.
std::string folderOf(const std::string& p) {
  auto at = p.rfind('/');
  // "/Users" has its only slash at 0, where substr would give an empty string instead of the root.
  // The root is its own folder here, which list() uses to recognise it.
  if (at == 0 || at == std::string::npos) return "/";
  return p.substr(0, at);
}

std::string join(const std::string& folder, std::string_view name) {
  // The root already ends in a slash, so without its own case the result would be "//name".
  return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

struct dirItem {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The entries of a folder sorted by name (byte order), without "." and "..".
Result<std::vector<dirItem>> readFolder(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return fail(pathError("open", path, errno));
  std::vector<dirItem> items;
  for (;;) {
    // readdir gives null both at the end and on an error, and only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    items.push_back({std::string(n), e->d_type});
  }
  // Saved at once, because closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err) return fail(pathError("readdirent", path, err));
  // walk() takes its visiting order from this sort, and list() its choice of entries when a folder
  // is too long.
  std::sort(items.begin(), items.end(), [](const dirItem& a, const dirItem& b) { return a.name < b.name; });
  return items;
}

// Whether a folder entry is itself a folder, by its type and without following links.
bool entryIsDir(const std::string& folder, const dirItem& it) {
  // Some file systems do not report a type; only then is the extra lstat paid for. An item that
  // cannot be read counts as not a folder.
  if (it.type != DT_UNKNOWN) return it.type == DT_DIR;
  struct stat st;
  return ::lstat(join(folder, it.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One item met by walk().
struct walkItem {
  // Both strings belong to walk() and hold just for the call of fn; a callback that keeps them
  // must copy them.
  const std::string& path;
  const std::string& rel;    // below the walk's root; empty for the root itself
  const struct stat* info;   // none when it could not be read
  Error err;                 // why not, or why the folder could not be entered
  bool entering = false;     // a second visit of a folder that could not be read
};

// Visits `root` and everything below it in lexical order, folders before their contents, links
// not followed. `fn` answers false to stop.
void walk(const std::string& root, const std::function<bool(const walkItem&)>& fn) {
  struct frame {
    std::string path, rel;
    std::vector<dirItem> items;
    std::size_t next = 0;
  };
  // One frame for each folder between the root and the current item. readFolder() has closed the
  // folder before its frame is pushed, so a deep tree uses neither call stack nor open
  // descriptors.
  std::vector<frame> stack;
  // Visits one item and, for a readable folder, pushes it; false to stop.
  auto visit = [&](const std::string& path, const std::string& rel) {
    struct stat st;
    // An unreadable item is handed over with no info, so callbacks must look at err or info before
    // using it. Answering true lets the walk go on with the next item.
    if (::lstat(path.c_str(), &st) != 0) return fn({path, rel, nullptr, pathError("lstat", path, errno)});
    if (!fn({path, rel, &st, {}})) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    auto items = readFolder(path);
    // The folder has been handed over once already without an error; this second call tells why
    // its contents will not follow. Callbacks that count must skip it by `entering`.
    if (!items) return fn({path, rel, &st, items.error(), true});
    stack.push_back({path, rel, std::move(*items)});
    return true;
  };
  if (!visit(root, "")) return;
  while (!stack.empty()) {
    frame& f = stack.back();
    if (f.next == f.items.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = f.items[f.next++].name;
    // Both strings are built, and next is advanced, before visit() runs: its push_back may move
    // the frames and leave f dangling, so f must not be used after it. For a folder "a" holding
    // "x" beside a file "b", rel goes "", "a", "a/x", "b".
    std::string path = join(f.path, name), rel = f.rel.empty() ? name : f.rel + "/" + name;
    if (!visit(path, rel)) return;
  }
}

// Makes a folder and its missing parents, 0755 each.
Error makeFolders(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a folder is accepted as the folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  if (path != "/") {
    // The recursion climbs to the nearest existing ancestor and makes folders on the way back
    // down; the root ends it at the latest.
    if (Error e = makeFolders(folderOf(path))) return e;
  }
  // Another process may make the same folder between the look above and this call, so EEXIST is no
  // failure.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return pathError("mkdir", path, errno);
  return {};
}

// Removes an item with everything below it; one that is not there counts as removed.
Error removeTree(const std::string& path) {
  struct stat st;
  // lstat looks at a link itself, so a link to a folder is unlinked below and the folder it points
  // to keeps its contents.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Error() : pathError("lstat", path, errno);
  if (S_ISDIR(st.st_mode)) {
    auto items = readFolder(path);
    if (!items) return items.error();
    // The contents go first because rmdir takes only an empty folder. The first failure ends the
    // removal, and what was removed by then stays removed.
    for (const dirItem& it : *items)
      if (Error e = removeTree(join(path, it.name))) return e;
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return pathError("unlinkat", path, errno);
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("unlinkat", path, errno);
  return {};
}

Error writeBytes(int fd, std::string_view data, const std::string& path) {
  // write may take fewer bytes than offered; the rest is offered again until nothing is left.
  // Empty data succeeds without a call.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("write", path, errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error copyFile(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return pathError("open", from, errno);
  // O_EXCL makes the open fail if the name has been taken since the caller looked, so a copy does
  // not write over a file.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out) return pathError("open", to, errno);
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("read", from, errno);
    if (n == 0) break;
    if (Error e = writeBytes(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)), to)) return e;
  }
  // Closed by hand because some file systems report a failed write only here. release() gives up
  // the descriptor first, so that Fd does not close it a second time.
  if (::close(out.release()) != 0) return pathError("close", to, errno);
  return {};
}

// Whether `to` is `from` itself or lies below it.
bool inside(const std::string& from, const std::string& to) {
  if (from == "/") return true;
  // The slash check keeps siblings apart: "/ab" begins with "/a" but has 'b' at index 2, so it is
  // outside, while "/a/b" is inside. The comparison is of text alone, so both paths must be
  // cleaned.
  return to == from || (to.size() > from.size() && to.compare(0, from.size(), from) == 0 && to[from.size()] == '/');
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat finds a link even when its target is gone, so such a name counts as taken.
  return ::lstat(path.c_str(), &st) == 0;
}

// A reply under construction: `type` and `id` first, then the operation's keys in order.
class replyText {
 public:
  explicit replyText(std::uint32_t id) {
    // Opens the object that take() closes, so take() comes last and once.
    w_.beginObject().key("type").value("fs").key("id").value(static_cast<std::uint64_t>(id));
  }
  template <class T>
  replyText& add(std::string_view key, const T& v) {
    w_.key(key);
    json::write(w_, v);
    return *this;
  }
  replyText& add(std::string_view key, const char* v) {
    // Literals and const char* values pick this overload over the template and go straight to the
    // writer as text.
    w_.key(key).value(v);
    return *this;
  }
  std::string take() {
    w_.endObject();
    return w_.take();
  }

 private:
  json::Writer w_;
};

std::string failureText(std::uint32_t id, const Error& err) { return replyText(id).add("error", plain(err)).take(); }

}  // namespace

// ---- Helpers ----

Result<fsReq> decodeFsReq(std::string_view message) {
  fsReq req;
  if (Error e = json::decode(message, req)) return fail(e);
  return req;
}

Result<std::string> clean(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail("A full path is needed.");
  // The elements are views into `path`, and ".." removes the last one kept: "/a/./b//../c" becomes
  // "/a/c", and "/../x" becomes "/x". The file system is not asked, so ".." after a link takes
  // back the link's name, not its target's folder.
  std::vector<std::string_view> kept;
  for (std::string_view el : split(path, '/')) {
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(el);
  }
  std::string out;
  for (std::string_view el : kept) {
    out += '/';
    out += el;
  }
  return out.empty() ? std::string("/") : out;
}

bool tooShallow(std::string_view path) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  while (!path.empty() && sep(path.front())) path.remove_prefix(1);
  while (!path.empty() && sep(path.back())) path.remove_suffix(1);
  // With the outer separators gone, one left inside means at least two levels: "Users" is too
  // shallow, "Users/me" is not. Callers must clean the path first, since "/Users/.." would pass as
  // two levels.
  return path.empty() || std::none_of(path.begin(), path.end(), sep);
}

std::string plain(const Error& e) {
  if (e.is(notThere)) return "It is not there any more.";
  if (e.is(denied)) return "Access denied.";
  if (e.is(alreadyThere)) return existsText;
  if (e.is(aboutPath)) {
    // Goes down the chain to the error directly above the marker, which holds the system's text
    // without operation and path. A text such as "no space left on device" leaves as "No space
    // left on device.".
    for (Error c = e; c; c = c.cause()) {
      if (c.cause() != aboutPath) continue;
      std::string text = c.message();
      if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
      return text + ".";
    }
  }
  // Errors made from a sentence in this file carry no marker and are shown as they are.
  return e.message();
}

std::optional<std::vector<fsPlace>> fsRoots(const std::vector<Disk>& disks) {
  if (disks.empty()) return std::nullopt;
  std::vector<fsPlace> out;
  for (const Disk& d : disks) out.push_back({d.mount, d.mount, d.free_bytes, d.total_bytes});
  return out;
}

std::optional<std::vector<fsPlace>> fsPlaces(const std::string& home) {
  if (home.empty()) return std::nullopt;
  std::vector<fsPlace> out;
  for (const char* name : {"Desktop", "Downloads", "Documents"}) {
    std::string p = join(home, name);
    struct stat st;
    // stat follows links, so a Documents folder that is a link to a folder elsewhere is offered
    // too. The zero sizes are left out of the JSON by omitEmpty.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back({name, p, 0, 0});
  }
  return out;
}

fsAttrBits fsAttrs(std::string_view path, std::uint32_t mode) {
  std::string_view name = baseName(path);
  // Judges by the owner's write bit alone, not by whether this process could write: 0444 is
  // read-only, 0644 is not.
  return {(mode & 0200) == 0, !name.empty() && name.front() == '.'};
}

Error fsSetAttrs(const std::string& path, bool readonly, bool hidden) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  // Checked before the chmod, so a refused request leaves the mode alone. A request without
  // `hidden` counts as false and is therefore refused for a name like ".profile".
  if (hidden != fsAttrs(path, st.st_mode).hidden)
    return Error("On this system a hidden file is one whose name starts with a dot: rename it instead.");
  mode_t perm = st.st_mode & 0777;
  // Read-only clears the write bits of owner, group and others, but going back gives only the
  // owner's: 0664 becomes 0444, then 0644.
  mode_t want = readonly ? (perm & 0555) : (perm | 0200);
  if (::chmod(path.c_str(), want) != 0) return pathError("chmod", path, errno);
  return {};
}

// ---- The server ----

struct fileServer::upload {
  Fd file;
  // Lies beside the final file, so the closing rename stays within one folder.
  std::string part;
  std::string final;
  std::int64_t size = 0;
  // Bytes put into the partial file so far. The upload is complete when this equals `size`, and
  // fails when it goes beyond.
  std::int64_t written = 0;
};

// A download's acknowledgements: at most one pending, and a close that ends the download.
struct fileServer::ackQueue {
  Signal got;
  Signal closed;
};

fileServer::fileServer(const Context& sessionCtx, MessageChannel& relay, fileServerParts parts)
    : relay_(relay), parts_(std::move(parts)), tasks_(std::make_unique<TaskGroup>(sessionCtx)) {
  // Settled once here, so roots() can use the value without a check. An unset HOME becomes an
  // empty string, for which fsPlaces() answers none.
  if (!parts_.home) {
    const char* h = std::getenv("HOME");
    parts_.home = h ? h : "";
  }
  if (!parts_.volumes) parts_.volumes = [] { return disks(systemInfo()); };
}

fileServer::~fileServer() {
  // The tasks hold `this` and use the maps, the mutex and the relay, so they must have ended
  // before anything else is taken down.
  tasks_.reset();
  closeAll();
}

void fileServer::receive(std::string_view message) {
  auto req = decodeFsReq(message);
  if (!req) return;
  // Both touch the upload table that chunk() reads, and a task of its own could run after the
  // frames that follow the request.
  if (req->op == "put" || req->op == "cancel") {
    run(tasks_->context(), *req);
    return;
  }
  // The name only labels the task; an op from the viewer may be any length.
  std::string name = "fs " + req->op.substr(0, 16);
  // The task owns the decoded request, because `message` is a view that need not outlive this
  // call. The name had to be taken from it before the move.
  tasks_->start(std::move(name), [this, r = std::move(*req)](const Context& ctx) { run(ctx, r); });
}

void fileServer::handle(const fsReq& req) { run(tasks_->context(), req); }

void fileServer::send(const Context& ctx, std::string text) {
  // A failed reply is not reported: the session sees a lost relay on its own.
  (void)sendWithin(ctx, relay_, {false, std::move(text)}, fsLimits::replyWrite);
}

void fileServer::fail(const Context& ctx, std::uint32_t id, const Error& err) { send(ctx, failureText(id, err)); }

void fileServer::done(const Context& ctx, std::uint32_t id, const Error& err) {
  if (err) fail(ctx, id, err);
  else send(ctx, replyText(id).add("ok", true).take());
}

// Runs on the reading thread or on a task's, several at once, so an operation that uses ups_ or
// acks_ must take mu_. Ops match exactly, case included.
void fileServer::run(const Context& ctx, const fsReq& req) {
  const std::string& op = req.op;
  if (op == "list") return list(ctx, req);
  if (op == "stat") return stat(ctx, req);
  if (op == "roots") return roots(ctx, req);
  if (op == "delete") return remove(ctx, req);
  if (op == "get") return get(ctx, req);
  if (op == "put") return put(ctx, req);
  if (op == "dropdir") return dropdir(ctx, req);
  if (op == "cancel") {
    // An unknown id is answered with ok too, as the transfer may have ended just before the cancel
    // arrived.
    cancel(req.id);
    return send(ctx, replyText(req.id).add("ok", true).take());
  }
  if (op == "mkdir") {
    auto p = clean(req.path);
    if (!p) return fail(ctx, req.id, p.error());
    // Makes one level only: a missing parent fails with ENOENT and an existing item with EEXIST.
    return done(ctx, req.id, ::mkdir(p->c_str(), 0755) == 0 ? Error() : pathError("mkdir", *p, errno));
  }
  if (op == "attrib") {
    auto p = clean(req.path);
    if (!p) return fail(ctx, req.id, p.error());
    if (tooShallow(*p)) return fail(ctx, req.id, Error("That cannot be changed from here."));
    return done(ctx, req.id, fsSetAttrs(*p, req.readonly, req.hidden));
  }
  if (op == "rename" || op == "copy") {
    auto from = clean(req.path);
    if (!from) return fail(ctx, req.id, from.error());
    auto to = clean(req.to);
    if (!to) return fail(ctx, req.id, to.error());
    if (op == "rename") {
      if (tooShallow(*from)) return fail(ctx, req.id, Error("That cannot be renamed from here."));
      // rename(2) replaces an existing file without asking, so the target is looked for first.
      if (exists(*to)) return fail(ctx, req.id, existsError(*to));
      return done(ctx, req.id,
                  ::rename(from->c_str(), to->c_str()) == 0 ? Error() : pathError("rename", *from, errno));
    }
    if (exists(*to)) return fail(ctx, req.id, existsError(*to));
    // The walk reads a folder after its copy has been made, so copying "/a" to "/a/b" would meet
    // the new "b" inside "/a" and copy it into itself without end.
    if (inside(*from, *to)) return fail(ctx, req.id, Error("A folder cannot be copied into itself."));
    Error err;
    walk(*from, [&](const walkItem& it) {
      // Looked at before info, which is null for an item that could not be read.
      if (it.err) {
        err = it.err;
        return false;
      }
      // `rel` carries the place below the source over to the target: copying "/a" to "/b" sends
      // "/a/x/y" to "/b/x/y".
      std::string target = it.rel.empty() ? *to : *to + "/" + it.rel;
      // Folders come before their contents in the walk, so the target's folder exists when
      // copyFile() opens a file in it. Items that are neither folder nor regular file, links among
      // them, are passed over.
      if (S_ISDIR(it.info->st_mode)) err = makeFolders(target);
      else if (S_ISREG(it.info->st_mode)) err = copyFile(it.path, target);
      return !err;
    });
    return done(ctx, req.id, err);
  }
  fail(ctx, req.id, Error("Unknown request."));
}

void fileServer::list(const Context& ctx, const fsReq& req) {
  auto p = clean(req.path);
  if (!p) return fail(ctx, req.id, p.error());
  auto items = readFolder(*p);
  if (!items) return fail(ctx, req.id, items.error());
  // Cut before the items are looked at, so a huge folder costs at most 5,000 rounds of lstat. The
  // cut follows byte order of names, so a folder late in that order can be missing even though
  // folders are shown first.
  bool more = items->size() > fsLimits::listEntries;
  if (more) items->resize(fsLimits::listEntries);
  std::vector<fsEntry> entries;
  entries.reserve(items->size());
  for (const dirItem& it : *items) {
    // An item that vanishes before the lstat stays in the listing, with readdir's type and zeros
    // for size and time.
    fsEntry e{it.name, it.type == DT_DIR, 0, 0};
    std::string full = join(*p, it.name);
    struct stat st;
    if (::lstat(full.c_str(), &st) == 0) {
      e.dir = S_ISDIR(st.st_mode);
      e.mtime = mtimeOf(st);
      if (!e.dir) e.size = static_cast<std::int64_t>(st.st_size);
      struct stat target;
      // A link to a folder is listed as a folder, so the viewer can open it; other links keep the
      // size of the link itself.
      if (S_ISLNK(st.st_mode) && ::stat(full.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
        e.dir = true;
        e.size = 0;
      }
    }
    entries.push_back(std::move(e));
  }
  // Lower-case names are made once per entry instead of in each comparison, with the index leading
  // back to the entry.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(toLower(entries[i].name), i);
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    bool da = entries[a.second].dir, db = entries[b.second].dir;
    // Folders come first, then names without regard to case: folder "B", then "a.txt", then
    // "C.txt". Names that differ only in case have no fixed order.
    if (da != db) return da;
    return a.first < b.first;
  });
  std::vector<fsEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& k : keys) sorted.push_back(std::move(entries[k.second]));
  std::string parent = folderOf(*p);
  // The root has nothing above it, and the empty parent says so; "/Users" gets "/".
  if (parent == *p) parent.clear();
  send(ctx, replyText(req.id).add("path", *p).add("parent", parent).add("entries", sorted).add("more", more).take());
}

void fileServer::stat(const Context& ctx, const fsReq& req) {
  auto p = clean(req.path);
  if (!p) return fail(ctx, req.id, p.error());
  struct stat st;
  if (::stat(p->c_str(), &st) != 0) return fail(ctx, req.id, pathError("stat", *p, errno));
  bool dir = S_ISDIR(st.st_mode);
  fsAttrBits attrs = fsAttrs(*p, st.st_mode);
  std::int64_t size = static_cast<std::int64_t>(st.st_size);
  std::int64_t files = 0, folders = 0;
  bool partial = false;
  if (dir) {
    // Counts the direct contents only, while the size below covers the whole tree. A folder that
    // cannot be read keeps both counts at 0 and the request still succeeds.
    if (auto items = readFolder(*p)) {
      for (const dirItem& it : *items) (entryIsDir(*p, it) ? folders : files) += 1;
    }
    Clock& clock = ctx.clock();
    Clock::time_point deadline = clock.now() + fsLimits::walkTime;
    std::size_t count = 0;
    size = 0;
    walk(*p, [&](const walkItem& w) {
      if (w.entering) return true;  // a folder that cannot be entered is skipped
      ++count;
      // Stops at item 50,001, or at a multiple of 500 once three seconds have passed, which spares
      // a clock call per item. The size then covers what was met so far, and partial tells the
      // viewer.
      if (count > fsLimits::walkItems || (count % fsLimits::walkCheckEvery == 0 && clock.now() >= deadline)) {
        partial = true;
        return false;
      }
      if (w.info && !S_ISDIR(w.info->st_mode)) size += static_cast<std::int64_t>(w.info->st_size);
      return true;
    });
  }
  replyText r(req.id);
  r.add("path", *p).add("dir", dir).add("mtime", mtimeOf(st)).add("created", 0).add("size", size);
  r.add("readonly", attrs.readonly).add("hidden", attrs.hidden);
  if (dir) r.add("files", files).add("folders", folders).add("partial", partial);
  send(ctx, r.take());
}

void fileServer::roots(const Context& ctx, const fsReq& req) {
  send(ctx, replyText(req.id)
                .add("roots", fsRoots(parts_.volumes()))
                .add("places", fsPlaces(*parts_.home))
                .add("sep", "/")
                .take());
}

void fileServer::remove(const Context& ctx, const fsReq& req) {
  // The items go one after another and the first failure ends the request; those before it are
  // already gone. An empty list answers ok.
  for (const std::string& given : req.paths) {
    Error err;
    auto p = clean(given);
    if (!p) err = p.error();
    else if (tooShallow(*p)) err = Error("A drive or its top level cannot be deleted from here.");
    else err = removeTree(*p);
    // Named from the path as given, since clean() may have failed and left no other.
    if (err) return send(ctx, replyText(req.id).add("error", lastElement(given) + ": " + plain(err)).take());
  }
  send(ctx, replyText(req.id).add("ok", true).take());
}

void fileServer::get(const Context& ctx, const fsReq& req) {
  auto p = clean(req.path);
  if (!p) return fail(ctx, req.id, p.error());
  // Not blocking: a named pipe or a device would otherwise hold the task until someone writes.
  Fd file(::open(p->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return fail(ctx, req.id, pathError("open", *p, errno));
  struct stat st;
  // Asks about the opened descriptor, so size and kind belong to the file being sent even if the
  // name is replaced meanwhile.
  if (::fstat(file.get(), &st) != 0) return fail(ctx, req.id, pathError("stat", *p, errno));
  // Opening a folder for reading succeeds, so it has to be refused here.
  if (S_ISDIR(st.st_mode))
    return fail(ctx, req.id, Error("A folder cannot be received as one file. Open it and choose its files."));

  auto q = std::make_shared<ackQueue>();
  {
    std::lock_guard lock(mu_);
    // Registered before the first reply goes out, so that an ack or cancel sent in answer to it
    // finds the download.
    acks_[req.id] = q;
  }
  struct unregister {
    fileServer& s;
    std::uint32_t id;
    const std::shared_ptr<ackQueue>& q;
    ~unregister() {
      std::lock_guard lock(s.mu_);
      auto it = s.acks_.find(id);
      // Erases the entry only if it is still this download's: a cancel may have removed it, and a
      // newer request with the same id may have put its own there.
      if (it != s.acks_.end() && it->second == q) s.acks_.erase(it);
    }
  } unreg{*this, req.id, q};

  send(ctx, replyText(req.id)
                .add("size", static_cast<std::int64_t>(st.st_size))
                .add("name", std::string(baseName(*p)))
                .take());
  for (;;) {
    std::string frame(5 + fsLimits::frameBytes, '\0');
    frame[0] = 4;
    // The id goes into bytes 1 to 4, lowest byte first: 258 gives 2, 1, 0, 0. chunk() reads the
    // same layout.
    for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>((req.id >> (8 * i)) & 0xff);
    std::size_t filled = 0;
    bool end = false;
    Error readErr;
    // Reads may come back short, so the frame is filled over several. A file of 600,000 bytes goes
    // out as 262,144, 262,144 and 75,712; an empty one sends no frame, just the closing ok.
    while (filled < fsLimits::frameBytes) {
      ssize_t n = ::read(file.get(), frame.data() + 5 + filled, fsLimits::frameBytes - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        readErr = pathError("read", *p, errno);
        break;
      }
      if (n == 0) {
        end = true;
        break;
      }
      filled += static_cast<std::size_t>(n);
    }
    if (filled > 0) {
      frame.resize(5 + filled);
      if (sendWithin(ctx, relay_, {true, std::move(frame)}, fsLimits::frameWrite)) return;
      // One frame is under way at a time, which bounds what piles up towards a slow viewer. Index
      // 0 is `closed`: a cancelled download ends without a word, as run() answers the cancel
      // itself.
      Woken w = waitFirst(ctx, {&q->closed, &q->got}, fsLimits::ackWait);
      if (w.kind == Woken::done || w.is(0)) return;
      if (w.kind == Woken::timeout) return fail(ctx, req.id, Error("The other side stopped taking the file."));
    }
    // Comes after the send, so bytes read before the error still reach the viewer ahead of the
    // failure.
    if (readErr) return fail(ctx, req.id, readErr);
    if (end) return send(ctx, replyText(req.id).add("ok", true).take());
  }
}

void fileServer::put(const Context& ctx, const fsReq& req) {
  auto p = clean(req.path);
  if (!p) return fail(ctx, req.id, p.error());
  if (req.size < 0) return fail(ctx, req.id, Error("The file's size is missing."));
  // The extra `exists` key sets this refusal apart from other errors; the same request with mode
  // "replace" gets past it.
  if (exists(*p) && req.mode != "replace")
    return send(ctx, replyText(req.id).add("error", existsText).add("exists", true).take());
  // An upload still open under the same id is dropped first, so its partial file does not stay.
  if (auto old = takeUpload(req.id); old && old->part != *p + ".vellmor-part") ::unlink(old->part.c_str());
  auto up = std::make_shared<upload>();
  up->part = *p + ".vellmor-part";
  up->final = *p;
  up->size = req.size;
  up->file.reset(::open(up->part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!up->file) return fail(ctx, req.id, pathError("open", up->part, errno));
  {
    // The upload must be in the table before the reply below, since chunk() drops frames whose id
    // it does not find.
    std::lock_guard lock(mu_);
    ups_[req.id] = up;
  }
  // No frame will come for an empty file, so it is completed here and finish() sends the reply.
  if (req.size == 0) return finish(ctx, req.id);
  send(ctx, replyText(req.id).add("ack", 0).take());
}

std::shared_ptr<fileServer::upload> fileServer::takeUpload(std::uint32_t id) {
  // Finding and removing under one lock gives the upload to a single caller, so finish() and
  // cancel() cannot both act on the same partial file.
  std::lock_guard lock(mu_);
  auto it = ups_.find(id);
  if (it == ups_.end()) return nullptr;
  auto up = std::move(it->second);
  ups_.erase(it);
  return up;
}

void fileServer::finish(const Context& ctx, std::uint32_t id) {
  auto up = takeUpload(id);
  if (!up) return;  // cancelled meanwhile
  Error err;
  // A write error reported only at close still counts as a failed upload, and the partial file is
  // deleted below.
  if (::close(up->file.release()) != 0) err = pathError("close", up->part, errno);
  if (!err) {
    ::remove(up->final.c_str());
    if (::rename(up->part.c_str(), up->final.c_str()) != 0) err = pathError("rename", up->part, errno);
  }
  if (err) {
    ::unlink(up->part.c_str());
    return fail(ctx, id, err);
  }
  send(ctx, replyText(id).add("ok", true).add("ack", up->written).take());
}

void fileServer::chunk(std::string_view frame) {
  if (frame.size() < 5) return;
  std::uint32_t id = 0;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended over the higher
  // bits of the id.
  for (int i = 0; i < 4; ++i) id |= static_cast<std::uint32_t>(static_cast<unsigned char>(frame[1 + i])) << (8 * i);
  std::shared_ptr<upload> up;
  {
    std::lock_guard lock(mu_);
    auto it = ups_.find(id);
    // Frames sent before the viewer learned of a cancel or failure still arrive, and are dropped
    // without a reply.
    if (it == ups_.end()) return;
    up = it->second;
  }
  const Context& ctx = tasks_->context();
  std::string_view data = frame.substr(5);
  // Written without the lock: the shared pointer keeps the file open even if a cancel takes the
  // entry. Data lands in order of arrival and `written` has no guard, so frames must come from one
  // thread.
  Error err = writeBytes(up->file.get(), data, up->part);
  if (!err) up->written += static_cast<std::int64_t>(data.size());
  // For a size of 10, frames of 6 and 4 bytes give an ack of 6 and then the finish; 6 and 5 make
  // 11 and end in the error below.
  if (!err && up->written <= up->size) {
    if (up->written == up->size) return finish(ctx, id);
    return send(ctx, replyText(id).add("ack", up->written).take());
  }
  cancel(id);
  fail(ctx, id, err ? err : Error("More arrived than the file's size."));
}

void fileServer::ack(std::uint32_t id) {
  std::shared_ptr<ackQueue> q;
  {
    std::lock_guard lock(mu_);
    auto it = acks_.find(id);
    if (it == acks_.end()) return;
    // A reference of its own keeps the queue alive if the download ends before the signal is sent.
    q = it->second;
  }
  q->got.send();  // a second ack while one is pending is dropped
}

void fileServer::cancel(std::uint32_t id) {
  std::shared_ptr<ackQueue> q;
  // takeUpload() locks mu_ itself, so it must stay outside the block below; a std::mutex locked
  // twice by one thread deadlocks.
  auto up = takeUpload(id);
  {
    std::lock_guard lock(mu_);
    if (auto it = acks_.find(id); it != acks_.end()) {
      q = std::move(it->second);
      acks_.erase(it);
    }
  }
  // The file closes with the last holder of the upload; a frame being written now goes nowhere.
  if (up) ::unlink(up->part.c_str());
  if (q) q->closed.send();
}

void fileServer::closeAll() {
  std::map<std::uint32_t, std::shared_ptr<upload>> ups;
  {
    std::lock_guard lock(mu_);
    // Swapped out so the files are unlinked without the lock; later frames find no upload.
    // Downloads are left alone here and end with their task's context.
    ups.swap(ups_);
  }
  for (auto& [id, up] : ups) ::unlink(up->part.c_str());
}

void fileServer::dropdir(const Context& ctx, const fsReq& req) {
  std::optional<dropSpot> spot;
  if (parts_.dropdir) spot = parts_.dropdir(req.x, req.y);
  // With no source, or none that knows the folder, the viewer still gets a full reply: an empty
  // path and a note to show.
  if (!spot) spot = dropSpot{"", "", "", "This computer cannot tell which folder is under the pointer."};
  send(ctx, replyText(req.id)
                .add("path", spot->path)
                .add("where", spot->where)
                .add("kind", spot->kind)
                .add("note", spot->note)
                .take());
}

}  // namespace vlm
