#include "agent/services/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "agent/lib/text.h"
#include "agent/services/file_ops.h"
#include "agent/services/file_reply.h"

namespace vlm {

using namespace fileops;

// ---- Helpers ----

Result<fsReq> decodeFsReq(std::string_view message) {
  fsReq req;
  if (Error e = json::decode(message, req)) return fail(e);
  return req;
}

Result<std::string> clean(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail("A full path is needed.");
  // Every check below must see the bytes the system calls see, and those stop at a NUL.
  if (path.find('\0') != std::string_view::npos) return fail("A path cannot contain a NUL character.");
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

std::shared_ptr<fileServer> fileServer::make(serviceOut out, std::shared_ptr<WorkerPool> workers, fileServerParts parts) {
  return std::shared_ptr<fileServer>(new fileServer(std::move(out), std::move(workers), std::move(parts)));
}

serviceOut fileServer::outputFor(std::shared_ptr<sessionOutput> out) {
  // Replies and frames take the relay whichever way the request came.
  return serviceOut(std::move(out), {.l = lane::control, .v = via::relay, .timeout = fsLimits::replyWrite},
                    {.l = lane::file, .v = via::relay, .timeout = fsLimits::frameWrite});
}

fileServer::fileServer(serviceOut out, std::shared_ptr<WorkerPool> workers, fileServerParts parts)
    : out_(std::move(out)), workers_(workers), workCtx_(workers->context()), parts_(std::move(parts)) {
  if (!parts_.home) {
    const char* h = std::getenv("HOME");
    parts_.home = h ? h : "";
  }
  if (!parts_.volumes) parts_.volumes = [] { return std::vector<Disk>{}; };
}

fileServer::~fileServer() { closeAll(); }

std::vector<serviceRoute> fileServer::routes() const { return {{.type = "fs"}, {.type = "fsack"}}; }

void fileServer::receive(const inputEvent& ev, std::string_view message, msgFrom) {
  if (ev.t == "fsack") ack(ev.n);
  else receive(message);
}

void fileServer::receive(std::string_view message) {
  auto req = decodeFsReq(message);
  if (!req) return;
  if (req->op == "put" || req->op == "cancel") {
    run(workCtx_, *req);
    return;
  }
  // The name only labels the job; an op from the viewer may be any length.
  std::string name = "fs " + req->op.substr(0, 16);
  if (auto pool = workers_.lock())
    (void)pool->submit(workCtx_, std::move(name),
                       [self = shared_from_this(), r = std::move(*req)](const Context& c) { self->run(c, r); });
}

void fileServer::handle(const Context& ctx, const fsReq& req) { run(ctx, req); }

void fileServer::send(const Context& ctx, std::string text) {
  // A failed reply is not reported: the session sees a lost relay on its own.
  (void)out_.reply(ctx, std::move(text));
}

void fileServer::fail(const Context& ctx, std::uint32_t id, const Error& err) { send(ctx, failureText(id, err)); }

void fileServer::done(const Context& ctx, std::uint32_t id, const Error& err) {
  if (err) fail(ctx, id, err);
  else send(ctx, replyText(id).add("ok", true).take());
}

void fileServer::run(const Context& ctx, const fsReq& req) {
  const std::string& op = req.op;
  if (op == "list") return list(ctx, req);
  if (op == "stat") return stat(ctx, req);
  if (op == "roots") return roots(ctx, req);
  if (op == "delete") return remove(ctx, req);
  if (op == "rename" || op == "copy") return renameOrCopy(ctx, req);
  if (op == "get") return get(ctx, req);
  if (op == "put") return put(ctx, req);
  if (op == "dropdir") return dropdir(ctx, req);
  if (op == "cancel") {
    cancel(req.id);
    return send(ctx, replyText(req.id).add("ok", true).take());
  }
  if (op == "mkdir") {
    auto p = clean(req.path);
    if (!p) return fail(ctx, req.id, p.error());
    return done(ctx, req.id, ::mkdir(p->c_str(), 0755) == 0 ? Error() : pathError("mkdir", *p, errno));
  }
  if (op == "attrib") {
    auto p = clean(req.path);
    if (!p) return fail(ctx, req.id, p.error());
    if (tooShallow(*p)) return fail(ctx, req.id, Error("That cannot be changed from here."));
    return done(ctx, req.id, fsSetAttrs(*p, req.readonly, req.hidden));
  }
  fail(ctx, req.id, Error("Unknown request."));
}

void fileServer::renameOrCopy(const Context& ctx, const fsReq& req) {
  auto from = clean(req.path);
  if (!from) return fail(ctx, req.id, from.error());
  auto to = clean(req.to);
  if (!to) return fail(ctx, req.id, to.error());
  if (req.op == "rename") {
    if (tooShallow(*from)) return fail(ctx, req.id, Error("That cannot be renamed from here."));
    if (exists(*to)) return fail(ctx, req.id, existsError(*to));
    return done(ctx, req.id, ::rename(from->c_str(), to->c_str()) == 0 ? Error() : pathError("rename", *from, errno));
  }
  if (exists(*to)) return fail(ctx, req.id, existsError(*to));
  if (inside(*from, *to)) return fail(ctx, req.id, Error("A folder cannot be copied into itself."));
  done(ctx, req.id, copyTree(ctx, *from, *to));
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
    if (auto items = readFolder(*p)) {
      for (const dirItem& it : *items) (entryIsDir(*p, it) ? folders : files) += 1;
    }
    Clock& clock = ctx.clock();
    Clock::time_point deadline = clock.now() + fsLimits::walkTime;
    std::size_t count = 0;
    size = 0;
    Error ended = walk(ctx, *p, [&](const walkItem& w) {
      if (w.entering) return true;  // a folder that cannot be entered is skipped
      ++count;
      if (count > fsLimits::walkItems || (count % fsLimits::walkCheckEvery == 0 && clock.now() >= deadline)) {
        partial = true;
        return false;
      }
      if (w.info && !S_ISDIR(w.info->st_mode)) size += static_cast<std::int64_t>(w.info->st_size);
      return true;
    });
    if (ended) return;  // the session is over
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
  for (const std::string& given : req.paths) {
    Error err;
    auto p = clean(given);
    if (!p) err = p.error();
    else if (tooShallow(*p)) err = Error("A drive or its top level cannot be deleted from here.");
    else err = removeTree(ctx, *p);
    if (ctx.done()) return;
    if (err) return send(ctx, replyText(req.id).add("error", lastElement(given) + ": " + plain(err)).take());
  }
  send(ctx, replyText(req.id).add("ok", true).take());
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
