// The session's dispatcher on any bytes: as a text message from the relay or the direct link, or
// as a binary message. The first byte picks the path. File and tool requests are left out here:
// they act on this machine's files and processes, and their decoders have targets of their own.
#include <thread>

#include "agent/lib/json.h"
#include "agent/session/remote_session.h"
#include "fuzz/check.h"

namespace {

using namespace vlm;

class QuietScreen final : public screen, public monitorScreen, public cursorScreen {
 public:
  void Close() override {}
  Result<const rgbaPicture*> Frame() override { return &picture; }
  void Input(const inputEvent&) override {}
  monitorList Monitors() override { return {{{0, 0, 800, 600, true}}, 0, 1}; }
  void SetMonitor(int) override {}
  void ShowCursor(bool) override {}
  rgbaPicture picture;
};

class QuietNotices final : public sessionNotices {
 public:
  void showToast(std::string_view, std::string_view) override {}
  void waitToast(const Context&) override {}
  void showRecordingBadge(bool) override {}
};

struct tOnly {
  std::string t;
};
constexpr auto jsonFields(const tOnly*) { return std::tuple{json::field("t", &tOnly::t)}; }

struct World {
  ChannelPair pair = makeChannelPair(1 << 20, 1 << 18);
  QuietScreen scr;
  QuietNotices notices;
  remoteSession session{Context::background(), *pair.a, &scr, nullptr, notices, true, {}, {}};
  // The viewer's end reads everything, so that answers never wait for room.
  std::thread drain{[this] {
    while (pair.b->read(Context::background())) {
    }
  }};
};

World& world() {
  static World* w = new World;  // lives for the whole run: the drain never ends
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in = vlm::fuzz::text(data + 1, size - 1);
  World& w = world();
  if (data[0] % 3 == 2) {
    if (!in.empty() && in[0] == 3) return 0;
    w.session.dispatchBinary(in);
    return 0;
  }
  tOnly m;
  (void)json::decode(in, m, {.lenient = true});
  if (m.t == "fs" || m.t == "fsack" || m.t == "tool") return 0;
  bool fromDirect = data[0] % 3 == 1;
  if (fromDirect && !directAdmitsText(in, false)) return 0;
  (void)w.session.dispatch(in, fromDirect);
  return 0;
}
