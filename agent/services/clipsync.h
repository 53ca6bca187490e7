// The session's clipboard sync: what is copied on this computer goes to the viewer ("cliptext",
// "clipimage"), and what the viewer sends ("clip") is put on this computer's clipboard, answered by
// "clipset". The technician switches the syncing and the clearing at the end with "clipcfg". The
// pasteboard itself is an interface (the system's is made by the session process, a fake is beside
// it), so everything here runs the same against both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/json.h"
#include "agent/lib/tasks.h"
#include "agent/lib/workers.h"
#include "agent/services/service.h"

namespace vlm {

// The limits of the clipboard, in one place.
namespace clipLimits {
using namespace std::chrono_literals;
inline constexpr std::size_t pictureBytes = 4'194'304;  // PNG bytes of a picture either way, before base64
inline constexpr std::size_t textBytes = 1'048'576;     // UTF-8 bytes of text read from the clipboard
inline constexpr auto poll = 500ms;                      // between two looks at the change count
inline constexpr auto contentWrite = 10s;  // "cliptext", "clipimage", "clipfiles": then dropped
inline constexpr auto answerWrite = 5s;    // "clipset", as every answer of the session
inline constexpr std::size_t writesWaiting = 4;  // "clip" messages waiting for the pasteboard; then the reader waits
inline constexpr auto stopWait = 5s;             // for the watcher and the writes at the session's end
}  // namespace clipLimits

// The sentences of "clipset".
namespace clipTexts {
inline constexpr const char* off = "Keep clipboard in step is off.";
inline constexpr const char* tooLarge = "The picture is too large for the clipboard: send it as a file.";
inline constexpr const char* nothing = "Nothing to put on the clipboard.";
// Where the system refuses the write (the Mac's pasteboard never does; an X server can be gone).
inline constexpr const char* notWritten = "This computer's clipboard could not be changed.";
}  // namespace clipTexts

// One file of a clipboard file list.
struct clipFile {
  std::string path;
  std::string name;
  std::int64_t size = 0;
  bool dir = false;
};
constexpr auto jsonFields(const clipFile*) {
  using json::field;
  return std::tuple{field("path", &clipFile::path), field("name", &clipFile::name), field("size", &clipFile::size),
                    field("dir", &clipFile::dir)};
}

// The answer to "clip".
struct clipSetMsg {
  std::string type = "clipset";
  bool ok = false;
  std::string err;  // when not ok
};
constexpr auto jsonFields(const clipSetMsg*) {
  using json::field;
  return std::tuple{field("type", &clipSetMsg::type), field("ok", &clipSetMsg::ok), field("err", &clipSetMsg::err, json::omitEmpty)};
}

// The system's clipboard, as the session uses it. Its calls may block for a while (another
// program is asked for what it copied): they are never made under a lock that the session's reader
// needs.
class pasteboard {
 public:
  enum class kind { none, text, picture, files };
  struct content {
    kind what = kind::none;
    std::string bytes;  // UTF-8 text or PNG bytes; empty for files
  };
  virtual ~pasteboard() = default;
  // The change count: grows at every change of the clipboard.
  virtual std::uint64_t count() = 0;
  // What the clipboard holds, files first, then a picture, then text; none when it is empty or
  // cannot be read.
  virtual content read() = 0;
  // Clears the clipboard and puts the picture on it, or the text when there is no picture; the
  // change count after the write.
  virtual Result<std::uint64_t> set(std::string_view text, std::string_view picture) = 0;
  // Empties the clipboard.
  virtual void clear() = 0;
};

// What watchClip hands on: exactly one of the file list, the text and the picture's PNG bytes is
// not empty.
using clipCallback =
    std::function<void(const std::vector<clipFile>& files, std::string_view text, std::string_view picture, std::uint64_t count)>;

// Looks at the change count every clipLimits::poll until `ctx` ends and, after each change, reads
// the clipboard: text (cut to its first clipLimits::textBytes, never inside a character) and pictures
// go to `cb`; files and an empty clipboard to nobody. What the clipboard holds at the start is not
// handed on.
void watchClip(const Context& ctx, pasteboard& pb, const clipCallback& cb);

// Clears the clipboard and writes the picture or, without one, the text; the change count after it.
Result<std::uint64_t> setClip(pasteboard& pb, std::string_view text, std::string_view picture);

class clipSession final : public sessionService {
 public:
  // Sends one message to the viewer (within clipLimits::contentWrite); its failure is dropped.
  using sendFn = std::function<void(const Context&, std::string json)>;

  // `pb` is none in a session without a screen, which only takes "clipcfg". The watcher and the
  // writes run under `ctx` (the session's) and send through `out`.
  clipSession(const Context& ctx, std::shared_ptr<pasteboard> pb, std::shared_ptr<sessionOutput> out);
  ~clipSession() override;
  clipSession(const clipSession&) = delete;
  clipSession& operator=(const clipSession&) = delete;

  // "clip" (screen sessions only) and "clipcfg".
  std::vector<serviceRoute> routes() const override;
  // "clip" waits for the writes before it on a task of the service's own (the reader waits only when
  // clipLimits::writesWaiting are waiting); "clipcfg" is done at once.
  void receive(const inputEvent& ev, std::string_view message, msgFrom from) override;
  void announce(capsLevels& levels) const override;
  // Stops the watcher and the writes, then end().
  void close() override;

  // "clipcfg": bit 0 keeps the clipboard in step, bit 1 clears it at the end; both are replaced.
  void config(std::int64_t bits);
  // "clip": puts the viewer's text or picture (base64) on the clipboard; the answer to send.
  clipSetMsg fromViewer(std::string_view text, std::string_view img);
  // Runs watchClip until `ctx` ends, handing what changed to the viewer through `send`.
  void watch(const Context& ctx, const sendFn& send);
  // Starts watch() on a task of the service's own, sending through the session's sender.
  void startWatching();
  // At the session's end: clears the clipboard when clearing is on, something crossed the session
  // and the clipboard still holds the last of it.
  void end();

  struct state;

 private:
  std::shared_ptr<state> s_;  // what the tasks share; they hold it, never the service
  std::shared_ptr<sessionOutput> out_;
  WorkerPool writes_;  // one worker: the viewer's writes in the order they came
  bool ended_ = false;
  TaskGroup watcher_;  // last: its task uses the state above
};

}  // namespace vlm
