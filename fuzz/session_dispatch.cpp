// The session's dispatcher on any bytes: as a text message from the relay or the direct link, or
// as a binary message. The first byte picks the path. File and tool requests are left out here:
// they act on this machine's files and processes, and their decoders have targets of their own.
#include <thread>

#include "agent/lib/json.h"
#include "agent/session/fake_notices.h"
#include "agent/session/fake_screen.h"
#include "agent/session/remote_session.h"
#include "fuzz/check.h"

namespace {

using namespace vlm;

struct tOnly {
  std::string t;
};
constexpr auto jsonFields(const tOnly*) { return std::tuple{json::field("t", &tOnly::t)}; }

struct World {
  ChannelPair pair = makeChannelPair(1 << 20, 1 << 18);
  std::shared_ptr<MessageChannel> relay{std::move(pair.a)};
  remoteSession session{Context::background(), relay, std::make_shared<fakeScreen>(800, 600), nullptr,
                        std::make_shared<fakeNotices>(), true};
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
    w.session.dispatchBinary(in, msgFrom::relay);
    return 0;
  }
  tOnly m;
  (void)json::decode(in, m, {.lenient = true});
  if (m.t == "fs" || m.t == "fsack" || m.t == "tool") return 0;
  bool fromDirect = data[0] % 3 == 1;
  if (fromDirect && !directAdmitsText(in, false)) return 0;
  (void)w.session.dispatch(in, fromDirect ? msgFrom::direct : msgFrom::relay);
  return 0;
}
