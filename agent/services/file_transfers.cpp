// The file server's transfers: downloads to the viewer, a few frames ahead of their
// acknowledgements and each acknowledged, and uploads from it, fed frame by frame by the session's
// reading task.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "agent/lib/chan.h"
#include "agent/lib/fd.h"
#include "agent/lib/text.h"
#include "agent/services/file_ops.h"
#include "agent/services/file_reply.h"
#include "agent/services/files.h"

namespace vlm {

using namespace fileops;

struct fileServer::upload {
  Fd file;
  std::string part;
  std::string final;
  std::int64_t size = 0;
  std::int64_t written = 0;
};

// A download's acknowledgements, one a frame, counted; and a close that ends the download.
struct fileServer::ackQueue {
  std::atomic<std::uint64_t> count{0};
  Signal got;  // sent with each acknowledgement, so that the download wakes to count them
  Signal closed;
};

void fileServer::get(const Context& ctx, const fsReq& req) {
  auto p = clean(req.path);
  if (!p) return fail(ctx, req.id, p.error());
  // Not blocking: a named pipe or a device would otherwise hold the task until someone writes.
  Fd file(::open(p->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return fail(ctx, req.id, pathError("open", *p, errno));
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail(ctx, req.id, pathError("stat", *p, errno));
  if (S_ISDIR(st.st_mode))
    return fail(ctx, req.id, Error("A folder cannot be received as one file. Open it and choose its files."));

  auto q = std::make_shared<ackQueue>();
  {
    std::lock_guard lock(mu_);
    acks_[req.id] = q;
  }
  struct unregister {
    fileServer& s;
    std::uint32_t id;
    const std::shared_ptr<ackQueue>& q;
    ~unregister() {
      std::lock_guard lock(s.mu_);
      auto it = s.acks_.find(id);
      if (it != s.acks_.end() && it->second == q) s.acks_.erase(it);
    }
  } unreg{*this, req.id, q};

  send(ctx, replyText(req.id)
                .add("size", static_cast<std::int64_t>(st.st_size))
                .add("name", std::string(baseName(*p)))
                .take());
  // Frames go out up to fsLimits::framesAhead before their acknowledgements; each frame still gets
  // one, and the answer that ends the download waits for the last.
  std::uint64_t sent = 0;
  auto awaitAcks = [&](std::uint64_t most) -> std::optional<Woken::Kind> {
    while (sent - q->count.load() > most) {
      Woken w = waitFirst(ctx, {&q->closed, &q->got}, fsLimits::ackWait);
      if (w.kind != Woken::source || w.is(0)) return w.kind == Woken::source ? Woken::done : w.kind;
    }
    return std::nullopt;
  };
  for (;;) {
    std::string frame(5 + fsLimits::frameBytes, '\0');
    frame[0] = 4;
    for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>((req.id >> (8 * i)) & 0xff);
    std::size_t filled = 0;
    bool end = false;
    Error readErr;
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
      // A relay that takes nothing for a minute has stopped taking the file, as one that does not
      // acknowledge it has; a closed relay or the session's end says nothing more.
      if (Error e = out_.sendBinary(ctx, std::move(frame))) {
        if (e.is(errors::timeout)) fail(ctx, req.id, Error("The other side stopped taking the file."));
        return;
      }
      ++sent;
    }
    // Before the end's answer (or a read error's) every frame is acknowledged; otherwise only the
    // window's worth may be waiting.
    if (auto stop = awaitAcks(readErr || end ? 0 : fsLimits::framesAhead - 1)) {
      if (*stop == Woken::timeout) fail(ctx, req.id, Error("The other side stopped taking the file."));
      return;
    }
    if (readErr) return fail(ctx, req.id, readErr);
    if (end) return send(ctx, replyText(req.id).add("ok", true).take());
  }
}

void fileServer::put(const Context& ctx, const fsReq& req) {
  auto p = clean(req.path);
  if (!p) return fail(ctx, req.id, p.error());
  if (req.size < 0) return fail(ctx, req.id, Error("The file's size is missing."));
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
    std::lock_guard lock(mu_);
    ups_[req.id] = up;
  }
  if (req.size == 0) return finish(ctx, req.id);
  send(ctx, replyText(req.id).add("ack", 0).take());
}

std::shared_ptr<fileServer::upload> fileServer::takeUpload(std::uint32_t id) {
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
  for (int i = 0; i < 4; ++i) id |= static_cast<std::uint32_t>(static_cast<unsigned char>(frame[1 + i])) << (8 * i);
  std::shared_ptr<upload> up;
  {
    std::lock_guard lock(mu_);
    auto it = ups_.find(id);
    if (it == ups_.end()) return;
    up = it->second;
  }
  const Context& ctx = workCtx_;
  std::string_view data = frame.substr(5);
  Error err = writeBytes(up->file.get(), data, up->part);
  if (!err) up->written += static_cast<std::int64_t>(data.size());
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
    q = it->second;
  }
  q->count.fetch_add(1);
  q->got.send();  // the download counts them all when it wakes
}

void fileServer::cancel(std::uint32_t id) {
  std::shared_ptr<ackQueue> q;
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
    ups.swap(ups_);
  }
  for (auto& [id, up] : ups) ::unlink(up->part.c_str());
}

}  // namespace vlm
