// The session's file server: the viewer browses the file system, sends files here and takes files
// away, and creates, copies, renames, deletes and changes the attributes of items. Requests come as
// "fs" text messages, upload data as binary frames of kind 3; replies and download frames (kind 4)
// go out on the relay. Every operation has exactly this process's rights.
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

#include "agent/inventory/report.h"
#include "agent/lib/channel.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/json.h"
#include "agent/lib/tasks.h"

namespace vlm {

// The folder under a screen position, for a drop of files from the viewer.
struct dropSpot {
  std::string path, where, kind, note;
};

// The limits of the transfers and listings, in one place.
namespace fsLimits {
inline constexpr std::size_t frameBytes = 262'144;  // file data per download frame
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
// fails with "A full path is needed.".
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
  // The machine's volumes for "roots"; empty: the inventory's disk list.
  std::function<std::vector<Disk>()> volumes;
  // The home folder; none: the HOME environment variable when the server starts.
  std::optional<std::string> home;
};

class fileServer {
 public:
  // Replies go out on `relay`; the server's tasks run under `sessionCtx` and end with it.
  fileServer(const Context& sessionCtx, MessageChannel& relay, fileServerParts parts = {});
  // Stops and joins the server's tasks, then cancels every upload still open.
  ~fileServer();
  fileServer(const fileServer&) = delete;
  fileServer& operator=(const fileServer&) = delete;

  // Takes one whole "fs" text message on the session's reading task. "put" and "cancel" are done
  // before this returns, so an upload is registered before its first frame and a cancel comes
  // before any later frame; every other request runs on a task of its own. A message that does not
  // decode is dropped.
  void receive(std::string_view message);

  // Carries out one request on the calling thread.
  void handle(const fsReq& req);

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
  void run(const Context& ctx, const fsReq& req);
  void send(const Context& ctx, std::string text);
  void done(const Context& ctx, std::uint32_t id, const Error& err);
  void fail(const Context& ctx, std::uint32_t id, const Error& err);

  void list(const Context& ctx, const fsReq& req);
  void stat(const Context& ctx, const fsReq& req);
  void roots(const Context& ctx, const fsReq& req);
  void remove(const Context& ctx, const fsReq& req);
  void get(const Context& ctx, const fsReq& req);
  void put(const Context& ctx, const fsReq& req);
  void dropdir(const Context& ctx, const fsReq& req);
  void finish(const Context& ctx, std::uint32_t id);
  std::shared_ptr<upload> takeUpload(std::uint32_t id);

  MessageChannel& relay_;
  fileServerParts parts_;
  std::mutex mu_;  // guards ups_ and acks_ only, never held over file or relay I/O
  std::map<std::uint32_t, std::shared_ptr<upload>> ups_;
  std::map<std::uint32_t, std::shared_ptr<ackQueue>> acks_;
  std::unique_ptr<TaskGroup> tasks_;  // last: its tasks use everything above
};

}  // namespace vlm
