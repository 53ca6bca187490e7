#include "agent/core/hub.h"

#include <map>

#include "agent/lib/chan.h"
#include "agent/lib/websocket.h"

namespace vlm {

using namespace std::chrono_literals;

namespace {

constexpr auto sayLimit = 15s;
constexpr auto restartAnswerLimit = 660s;

// The defaults are the answer given when no process is there to ask: allowed, with `nobody`
// showing that no person decided.
struct AskAnswer {
  std::string type = "ask_answer";
  std::string id{};
  bool allow = true;
  bool nobody = true;
};
constexpr auto jsonFields(const AskAnswer*) {
  using json::field;
  return std::tuple{field("type", &AskAnswer::type), field("id", &AskAnswer::id), field("allow", &AskAnswer::allow),
                    field("nobody", &AskAnswer::nobody)};
}

// A line for the registered user processes.
struct UserLine {
  std::string t{}, id{}, text{}, from{}, user{};
  bool allow = false;
  bool on = false;
};
// Only `t` is written in every line. Empty strings and false are left out, so a lost connection is
// sent as a "state" line without `on`, and the reader must take a missing key as false or empty.
constexpr auto jsonFields(const UserLine*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("t", &UserLine::t),           field("id", &UserLine::id, omitEmpty),
                    field("text", &UserLine::text, omitEmpty), field("from", &UserLine::from, omitEmpty),
                    field("user", &UserLine::user, omitEmpty), field("allow", &UserLine::allow, omitEmpty),
                    field("on", &UserLine::on, omitEmpty)};
}

// Answers to restart questions, by prompt ID, while a question waits.
struct RestartWaits {
  // Guards the map only; the queues are used outside it.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<BoundedQueue<UserLine>>> byPrompt;
};
RestartWaits& restartWaits() {
  static RestartWaits w;
  return w;
}

// One JSON line to every registered process (on this system nothing registers).
void tell(const std::vector<UserProcess>& to, const UserLine& line) {
  if (to.empty()) return;
  std::string text = json::encode(line) + "\n";
  for (const UserProcess& p : to)
    if (p.write) p.write(text);
}

}  // namespace

// The shared pointer copied under the lock keeps the connection alive during the write, even if
// setConn replaces it meanwhile. The write can take up to 15 seconds, too long to hold the lock.
bool hub::sayText(const std::string& jsonText) {
  std::shared_ptr<WebSocket> conn;
  std::optional<Context> ctx;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
    ctx = ctx_;
  }
  if (!conn || !ctx) return false;
  return conn->writeText(*ctx, jsonText, sayLimit).ok();
}

void hub::setConn(const Context& ctx, std::shared_ptr<WebSocket> conn) {
  std::vector<UserProcess> users;
  bool on = conn != nullptr;
  {
    std::lock_guard lock(mu_);
    ctx_ = ctx;
    conn_ = std::move(conn);
    users = users_;
  }
  tell(users, UserLine{.t = "state", .on = on});
}

void hub::setFixes(std::string text) {
  std::vector<UserProcess> users;
  {
    std::lock_guard lock(mu_);
    // Copied here because the text is moved into the line afterwards.
    fixes_ = text;
    users = users_;
  }
  tell(users, UserLine{.t = "fixes", .text = std::move(text)});
}

void hub::helpUpload(const std::string& address) { tell(list(), UserLine{.t = "help_upload", .text = address}); }

void hub::fromServer(const std::string& type, const std::string& id, const std::string& text, const std::string& from) {
  std::vector<UserProcess> users = list();
  if (type == "ask" && users.empty()) {
    say(AskAnswer{.id = id});
    return;
  }
  tell(users, UserLine{.t = type, .id = id, .text = text, .from = from});
}

std::vector<UserProcess> hub::list() {
  std::lock_guard lock(mu_);
  return users_;
}

bool hub::anyone() { return !list().empty(); }

// Gives "now" or "later" with the answering user, or "none" when the wait runs out, the context
// ends or the line's text is "timeout". For example, a line with allow = false and user "sam"
// gives {"later", "sam"}.
RestartAnswer hub::askRestart(const Context& ctx, const std::string& promptID, const std::string& reason,
                                   std::chrono::system_clock::time_point deadline, bool mayDefer) {
  auto answers = std::make_shared<BoundedQueue<UserLine>>(4);
  RestartWaits& waits = restartWaits();
  {
    std::lock_guard lock(waits.mu);
    // Registered before the question goes out, so that a very fast answer already finds its queue.
    waits.byPrompt[promptID] = answers;
  }
  (void)deadline;  // the processes show the reason; the deadline is the server's to enforce
  tell(list(), UserLine{.t = "restart", .id = promptID, .text = reason, .allow = mayDefer});
  RestartAnswer result{"none", ""};
  if (waitFirst(ctx, {answers.get()}, restartAnswerLimit).kind == Woken::source) {
    if (auto line = answers->tryPop(); line && line->text != "timeout")
      result = {line->allow ? "now" : "later", line->user};
  }
  // Reached on every outcome, so no entry stays behind for a question that is over.
  std::lock_guard lock(waits.mu);
  waits.byPrompt.erase(promptID);
  return result;
}

}  // namespace vlm
