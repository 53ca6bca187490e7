// The session's file server: the viewer browses the file system, sends files here and takes files
// away, and creates, copies, renames, deletes and changes the attributes of items. Requests come as
// "fs" text messages, upload data as binary frames of kind 3; replies and download frames (kind 4)
// go out on the relay through the session's sender. Every operation has exactly this process's
// rights. The paths and tree operations are in file_ops.*, the transfers in file_transfers.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/base/session_wire.h"
#include "agent/base/sysinfo.h"
#include "agent/lib/channel.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/json.h"
#include "agent/lib/workers.h"
#include "agent/services/service.h"

namespace vlm {

// The limits of the transfers and listings, in one place.
namespace fsLimits {
inline constexpr std::size_t frameBytes = 262'144;  // bytes of file data per download frame
inline constexpr std::uint64_t framesAhead = 4;       // download frames sent before their acknowledgements
inline constexpr std::size_t listEntries = 5'000;   // entries of one listing
inline constexpr std::size_t walkItems = 50'000;    // items a folder's size walk visits
inline constexpr std::size_t walkCheckEvery = 500;  // items between the walk's looks at the clock
inline constexpr std::chrono::seconds walkTime{3};
inline constexpr std::chrono::seconds ackWait{120};     // a download waits this long for each ack
inline constexpr std::chrono::seconds replyWrite{20};   // time-out of a reply's write
inline constexpr std::chrono::seconds frameWrite{60};   // time-out of a download frame's write
}  // namespace fsLimits

// One request of the viewer. A missing `size` counts as 0.
struct fsReq {
  std::uint32_t id = 0;
  std::string op;
  std::string path;
  std::string to;
  std::vector<std::string> paths;
  std::int64_t size = 0;
  std::string mode;
  bool readonly = false;
  bool hidden = false;
  double x = 0, y = 0;
};
constexpr auto jsonFields(const fsReq*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("id", &fsReq::id),
                    field("op", &fsReq::op),
                    field("path", &fsReq::path, omitEmpty),
                    field("to", &fsReq::to, omitEmpty),
                    field("paths", &fsReq::paths, omitEmpty),
                    field("size", &fsReq::size, omitEmpty),
                    field("mode", &fsReq::mode, omitEmpty),
                    field("readonly", &fsReq::readonly, omitEmpty),
                    field("hidden", &fsReq::hidden, omitEmpty),
                    field("x", &fsReq::x, omitEmpty),
                    field("y", &fsReq::y, omitEmpty)};
}

// Decodes the whole "fs" text message; keys match without regard to case, unknown keys (the
// envelope's `t` among them) are ignored, and a key of the wrong JSON type fails the decode.
Result<fsReq> decodeFsReq(std::string_view message);

// One line of a folder listing.
struct fsEntry {
  std::string name;
  bool dir = false;
  std::int64_t size = 0;   // 0 for folders
  std::int64_t mtime = 0;  // Unix seconds
};
constexpr auto jsonFields(const fsEntry*) {
  using json::field;
  return std::tuple{field("name", &fsEntry::name), field("dir", &fsEntry::dir),
                    field("size", &fsEntry::size), field("mtime", &fsEntry::mtime)};
}

// A starting point offered to the viewer.
struct fsPlace {
  std::string name;
  std::string path;
  std::uint64_t free = 0;
  std::uint64_t total = 0;
};
constexpr auto jsonFields(const fsPlace*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("name", &fsPlace::name), field("path", &fsPlace::path),
                    field("free", &fsPlace::free, omitEmpty), field("total", &fsPlace::total, omitEmpty)};
}

// The lexically cleaned form of an absolute path: repeated separators and "." dropped, ".." taken
// back against the element before it, never above the root. A path that does not begin with "/"
// fails with "A full path is needed."; one that holds a NUL byte fails too, because the system
// would see only the part before it.
Result<std::string> clean(std::string_view path);

// True for the root itself and the items directly in it (/Applications, /Users): what may not be
// renamed, deleted or changed from the viewer.
bool tooShallow(std::string_view path);

// The sentence the viewer shows for an error of this server.
std::string plain(const Error& e);

// The volumes of `disks` as starting points; none (JSON null) when there are no volumes.
std::optional<std::vector<fsPlace>> fsRoots(const std::vector<Disk>& disks);

// Desktop, Downloads and Documents of `home`, those that are folders; none when the home folder is
// not known (empty).
std::optional<std::vector<fsPlace>> fsPlaces(const std::string& home);

struct fsAttrBits {
  bool readonly = false;
  bool hidden = false;
};
// Read-only when the owner may not write; hidden when the name begins with a dot.
fsAttrBits fsAttrs(std::string_view path, std::uint32_t mode);

// Makes the item read-only or writable. Hidden is a matter of the name here, so a wish that
// differs from the name fails and changes nothing.
Error fsSetAttrs(const std::string& path, bool readonly, bool hidden);

// What the server needs from the rest of the session, each replaceable for tests.
struct fileServerParts {
  // The folder under a pointer position; empty, or answering none, when the screen source cannot
  // tell.
  std::function<std::optional<dropSpot>(double x, double y)> dropdir;
  // The machine's volumes for "roots".
  std::function<std::vector<Disk>()> volumes;
  // The home folder; none: the HOME environment variable when the server starts.
  std::optional<std::string> home;
};

class fileServer final : public sessionService, public std::enable_shared_from_this<fileServer> {
 public:
  // Replies go out through `out` (on the relay), download frames through `frames`; requests run on
  // `workers` and end with their context.
  static std::shared_ptr<fileServer> make(serviceOut out, std::shared_ptr<WorkerPool> workers,
                                          fileServerParts parts = {});
  // The replies' and the download frames' lanes and time limits, for make().
  static serviceOut outputFor(std::shared_ptr<sessionOutput> out);
  ~fileServer() override;
  fileServer(const fileServer&) = delete;
  fileServer& operator=(const fileServer&) = delete;

  // "fs" and "fsack" messages, and upload frames (kind 3).
  std::vector<serviceRoute> routes() const override;
  std::vector<std::uint8_t> binaryKinds() const override { return {3}; }
  void receive(const inputEvent& ev, std::string_view message, msgFrom from) override;
  void receiveBinary(std::string_view message, msgFrom) override { chunk(message); }
  // Cancels every open upload.
  void close() override { closeAll(); }

  // Takes one whole "fs" text message on the session's reading task. "put" and "cancel" are done
  // before this returns, so an upload is registered before its first frame and a cancel comes
  // before any later frame; every other request goes to the workers (waiting for a place when they
  // are all busy). A message that does not decode is dropped.
  void receive(std::string_view message);

  // Carries out one request on the calling thread, under `ctx`.
  void handle(const Context& ctx, const fsReq& req);

  // Takes one upload frame (kind 3) on the reading task.
  void chunk(std::string_view frame);

  // A download's acknowledgement: lets it send its next frame. An unknown id is ignored.
  void ack(std::uint32_t id);

  // Ends the upload or download with this id; its partial file is removed. Unknown ids are ignored.
  void cancel(std::uint32_t id);

  // At the session's end: cancels every open upload.
  void closeAll();

  struct upload;
  struct ackQueue;

 private:
  fileServer(serviceOut out, std::shared_ptr<WorkerPool> workers, fileServerParts parts);

  void run(const Context& ctx, const fsReq& req);
  void send(const Context& ctx, std::string text);
  void done(const Context& ctx, std::uint32_t id, const Error& err);
  void fail(const Context& ctx, std::uint32_t id, const Error& err);

  void list(const Context& ctx, const fsReq& req);
  void stat(const Context& ctx, const fsReq& req);
  void roots(const Context& ctx, const fsReq& req);
  void remove(const Context& ctx, const fsReq& req);
  void renameOrCopy(const Context& ctx, const fsReq& req);
  void get(const Context& ctx, const fsReq& req);
  void put(const Context& ctx, const fsReq& req);
  void dropdir(const Context& ctx, const fsReq& req);
  void finish(const Context& ctx, std::uint32_t id);
  std::shared_ptr<upload> takeUpload(std::uint32_t id);

  serviceOut out_;
  // Held weakly: the jobs hold the server, and the pool must never end on one of its own workers.
  std::weak_ptr<WorkerPool> workers_;
  Context workCtx_;  // the pool's context
  fileServerParts parts_;
  std::mutex mu_;  // guards ups_ and acks_ only, never held over file or relay I/O
  std::map<std::uint32_t, std::shared_ptr<upload>> ups_;
  std::map<std::uint32_t, std::shared_ptr<ackQueue>> acks_;
};

}  // namespace vlm
