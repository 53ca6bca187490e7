#include "agent/session/answers.h"

#include <chrono>
#include <tuple>

#include "agent/lib/json.h"

namespace vlm {

namespace {

using namespace std::chrono_literals;

constexpr auto answerTimeout = 20s;
constexpr auto pongTimeout = 5s;

// The sentences of the answers this system gives to requests for what only other systems have.
constexpr const char* blankOnlyElsewhere = "Blank screen and Lock keyboard and mouse work on Windows computers only.";
constexpr const char* wallpaperOnlyElsewhere = "Hiding the desktop picture works on Windows computers.";
constexpr const char* sasOnlyElsewhere = "Ctrl+Alt+Del exists on Windows only.";

struct pongMsg {
  std::string type = "pong";
  std::uint32_t n = 0;
};
constexpr auto jsonFields(const pongMsg*) {
  return std::tuple{json::field("type", &pongMsg::type), json::field("n", &pongMsg::n)};
}

struct privacyMsg {
  std::string type = "privacy";
  bool blank = false;
  bool lock = false;
  std::string err;
};
constexpr auto jsonFields(const privacyMsg*) {
  using json::field;
  return std::tuple{field("type", &privacyMsg::type), field("blank", &privacyMsg::blank), field("lock", &privacyMsg::lock),
                    field("err", &privacyMsg::err)};
}

struct wallpaperMsg {
  std::string type = "wallpaper";
  bool hidden = false;
  std::string err;
};
constexpr auto jsonFields(const wallpaperMsg*) {
  using json::field;
  return std::tuple{field("type", &wallpaperMsg::type), field("hidden", &wallpaperMsg::hidden), field("err", &wallpaperMsg::err)};
}

struct sasMsg {
  std::string type = "sas";
  bool ok = false;
  std::string said = sasOnlyElsewhere;
};
constexpr auto jsonFields(const sasMsg*) {
  using json::field;
  return std::tuple{field("type", &sasMsg::type), field("ok", &sasMsg::ok), field("said", &sasMsg::said)};
}

struct winsessMsg {
  std::string type = "winsess";
  std::vector<std::string> list;  // always empty: one session on this system
};
constexpr auto jsonFields(const winsessMsg*) {
  return std::tuple{json::field("type", &winsessMsg::type), json::field("list", &winsessMsg::list)};
}

}  // namespace

sessionAnswers::sessionAnswers(std::shared_ptr<sessionOutput> out, std::shared_ptr<WorkerPool> workers)
    : out_(std::move(out)), workers_(std::move(workers)) {}

std::vector<serviceRoute> sessionAnswers::routes() const {
  return {{.type = "ping"},
          {.type = "sas"},
          {.type = "winsess"},
          {.type = "blank", .screenOnly = true},
          {.type = "lock", .screenOnly = true},
          {.type = "wallpaper", .screenOnly = true}};
}

void sessionAnswers::receive(const inputEvent& ev, std::string_view, msgFrom from) {
  const std::string& t = ev.t;
  if (t == "ping") {
    // Over the direct link's fast channel when the ping came that way; the reader never waits.
    (void)out_->post({.binary = false, .data = json::encode(pongMsg{.n = ev.n})},
                     {.l = lane::input, .v = from == msgFrom::direct ? via::fast : via::relay, .timeout = pongTimeout});
  } else if (t == "sas") {
    answerLater("sas answer", json::encode(sasMsg{}));
  } else if (t == "winsess") {
    answerLater("winsess answer", json::encode(winsessMsg{}));
  } else if (t == "blank" || t == "lock") {
    answerLater("privacy answer", json::encode(privacyMsg{.err = ev.v == 1 ? blankOnlyElsewhere : ""}));
  } else if (t == "wallpaper") {
    answerLater("wallpaper answer", json::encode(wallpaperMsg{.err = ev.v == 1 ? wallpaperOnlyElsewhere : ""}));
  }
}

void sessionAnswers::answerLater(std::string name, std::string json) {
  // The reader waits here while the workers are all busy: the relay's back-pressure reaches the viewer.
  (void)workers_->submit(workers_->context(), std::move(name), [out = out_, json = std::move(json)](const Context& c) mutable {
    (void)out->send(c, {.binary = false, .data = std::move(json)}, {.l = lane::control, .v = via::relay, .timeout = answerTimeout});
  });
}

}  // namespace vlm
