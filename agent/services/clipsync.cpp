#include "agent/services/clipsync.h"

#include <optional>
#include <utility>

#include "agent/lib/chan.h"
#include "agent/lib/crypto.h"
#include "agent/lib/text.h"

namespace vlm {

namespace {

struct clipTextMsg {
  std::string type = "cliptext";
  std::string text;
};
constexpr auto jsonFields(const clipTextMsg*) {
  return std::tuple{json::field("type", &clipTextMsg::type), json::field("text", &clipTextMsg::text)};
}

struct clipImageMsg {
  std::string type = "clipimage";
  std::string png;   // base64; left out when too big
  bool big = false;  // left out when the picture is there
};
constexpr auto jsonFields(const clipImageMsg*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("type", &clipImageMsg::type), field("png", &clipImageMsg::png, omitEmpty),
                    field("big", &clipImageMsg::big, omitEmpty)};
}

struct clipFilesMsg {
  std::string type = "clipfiles";
  std::vector<clipFile> files;
};
constexpr auto jsonFields(const clipFilesMsg*) {
  return std::tuple{json::field("type", &clipFilesMsg::type), json::field("files", &clipFilesMsg::files)};
}

}  // namespace

// What the service's tasks share with it.
struct clipSession::state {
  std::shared_ptr<pasteboard> pb;  // none without a screen

  std::mutex mu;  // guards the fields below; held over no pasteboard call but the two of end()
  bool on = true;     // keep the clipboard in step
  bool clear = true;  // clear it at the end
  std::uint64_t own = 0;   // the change count right after this session last wrote the clipboard
  std::uint64_t last = 0;  // the change count of the last content that crossed the session
  bool touched = false;    // something crossed the session

  // What the watcher found, given (files, text, picture, count).
  void seen(const Context& ctx, const sendFn& send, const std::vector<clipFile>& files, std::string_view text,
            std::string_view picture, std::uint64_t count) {
    bool sending = false;
    {
      std::lock_guard g(mu);
      // The session's own write coming back.
      if (count != 0 && count == own) return;
      if (on && files.empty()) {
        last = count;
        touched = true;
      }
      sending = on;
    }
    if (!files.empty()) {
      // Sent whatever the switch says: the viewer offers them for download, nothing more.
      send(ctx, json::encode(clipFilesMsg{.files = files}));
    } else if (!sending) {
      return;
    } else if (!picture.empty()) {
      send(ctx, json::encode(picture.size() <= clipLimits::pictureBytes ? clipImageMsg{.png = base64Encode(picture), .big = false}
                                                                       : clipImageMsg{.png = {}, .big = true}));
    } else if (!text.empty()) {
      send(ctx, json::encode(clipTextMsg{.text = std::string(text)}));
    }
  }

  clipSetMsg fromViewer(std::string_view text, std::string_view img) {
    {
      std::lock_guard g(mu);
      if (!on) return {.err = clipTexts::off};
    }
    std::string picture;
    if (!img.empty()) {
      auto decoded = base64Decode(img);
      if (!decoded || decoded->size() > clipLimits::pictureBytes) return {.err = clipTexts::tooLarge};
      picture = std::move(*decoded);
    }
    if (text.empty() && picture.empty()) return {.err = clipTexts::nothing};
    auto count = setClip(*pb, text, picture);
    if (!count) return {.err = clipTexts::notWritten};
    std::lock_guard g(mu);
    own = last = *count;
    touched = true;
    return {.ok = true, .err = {}};
  }

  void watch(const Context& ctx, const sendFn& send) {
    watchClip(ctx, *pb, [&](const std::vector<clipFile>& files, std::string_view text, std::string_view picture, std::uint64_t count) {
      seen(ctx, send, files, text, picture, count);
    });
  }
};

void watchClip(const Context& ctx, pasteboard& pb, const clipCallback& cb) {
  std::uint64_t was = pb.count();
  Clock& clock = ctx.clock();
  auto next = clock.now() + clipLimits::poll;
  for (;;) {
    if (sleepFor(ctx, next - clock.now())) return;
    // A ticker: a look that took long skips the looks it missed instead of hurrying after them.
    next += clipLimits::poll;
    if (auto now = clock.now(); next <= now) next = now + clipLimits::poll;
    std::uint64_t count = pb.count();
    if (count == was) continue;
    was = count;
    pasteboard::content c = pb.read();
    if (c.bytes.empty()) continue;  // files, nothing, or a read that failed
    if (c.what == pasteboard::kind::text) {
      std::string_view text = c.bytes;
      cb({}, text.substr(0, utf8Prefix(text, clipLimits::textBytes)), {}, count);
    } else if (c.what == pasteboard::kind::picture) {
      cb({}, {}, c.bytes, count);
    }
  }
}

Result<std::uint64_t> setClip(pasteboard& pb, std::string_view text, std::string_view picture) {
  return pb.set(picture.empty() ? text : std::string_view(), picture);
}

clipSession::clipSession(const Context& ctx, std::shared_ptr<pasteboard> pb, std::shared_ptr<sessionOutput> out)
    : s_(std::make_shared<state>()),
      out_(std::move(out)),
      writes_(ctx, 1, clipLimits::writesWaiting),
      watcher_(ctx) {
  s_->pb = std::move(pb);
}

clipSession::~clipSession() { close(); }

std::vector<serviceRoute> clipSession::routes() const { return {{.type = "clip", .screenOnly = true}, {.type = "clipcfg"}}; }

void clipSession::announce(capsLevels& levels) const {
  if (s_->pb) levels.clip = 2;
}

void clipSession::receive(const inputEvent& ev, std::string_view, msgFrom from) {
  if (ev.t == "clipcfg") {
    config(ev.v);
    return;
  }
  if (ev.t != "clip" || !s_->pb) return;
  // The answer goes back the way the request came, as every answer of the session.
  sendOpts answer{.l = lane::control, .v = from == msgFrom::direct ? via::direct : via::relay, .timeout = clipLimits::answerWrite};
  (void)writes_.submit(writes_.context(), "clipboard write",
                       [s = s_, out = out_, answer, text = ev.s, img = ev.img](const Context& c) {
                         clipSetMsg m = s->fromViewer(text, img);
                         (void)out->send(c, {.binary = false, .data = json::encode(m)}, answer);
                       });
}

void clipSession::config(std::int64_t bits) {
  std::lock_guard g(s_->mu);
  s_->on = (bits & 1) != 0;
  s_->clear = (bits & 2) != 0;
}

clipSetMsg clipSession::fromViewer(std::string_view text, std::string_view img) {
  if (!s_->pb) return {.err = clipTexts::notWritten};
  return s_->fromViewer(text, img);
}

void clipSession::watch(const Context& ctx, const sendFn& send) {
  if (s_->pb) s_->watch(ctx, send);
}

void clipSession::startWatching() {
  if (!s_->pb) return;
  // The task holds the state and the sender, never the service.
  watcher_.start("clipboard watcher", [s = s_, out = out_](const Context& c) {
    sendFn send = [out](const Context& sc, std::string json) {
      // The clipboard's contents are bulk: behind the picture, on the relay.
      (void)out->send(sc, {.binary = false, .data = std::move(json)},
                      {.l = lane::file, .v = via::relay, .timeout = clipLimits::contentWrite});
    };
    s->watch(c, send);
  });
}

void clipSession::end() {
  if (!s_->pb) return;
  std::lock_guard g(s_->mu);
  if (s_->clear && s_->touched && s_->last != 0 && s_->pb->count() == s_->last) s_->pb->clear();
}

void clipSession::close() {
  if (ended_) return;
  ended_ = true;
  (void)writes_.stop(clipLimits::stopWait);
  (void)watcher_.stop(clipLimits::stopWait);
  end();
}

}  // namespace vlm
