// The hub: the service's one way of saying something on the control channel, and the registry of
// local user-facing processes (which stays empty on this system: nothing registers).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/jobs/restart.h"
#include "agent/lib/context.h"
#include "agent/lib/json.h"

namespace vlm {

class WebSocket;

// A local user-facing process registered with the hub.
struct UserProcess {
  int number = 0;
  std::string user;
  // Writes one line to the process's standard input.
  std::function<void(const std::string& line)> write;
};

class hub {
 public:
  // Writes one JSON text message on the current connection within 15 seconds. False when there is
  // no connection or the write failed; nothing is queued.
  bool sayText(const std::string& jsonText);
  template <class T>
  bool say(const T& value) {
    return sayText(json::encode(value));
  }

  // Records the current connection (or its loss, with null).
  void setConn(const Context& ctx, std::shared_ptr<WebSocket> conn);
  void setFixes(std::string text);
  void helpUpload(const std::string& address);
  // A "chat" or "ask" from the server; an "ask" that nobody can answer is answered at once.
  void fromServer(const std::string& type, const std::string& id, const std::string& text, const std::string& from);

  std::vector<UserProcess> list();
  // Whether any user process is registered.
  bool anyone();

  using RestartAnswer = ::vlm::RestartAnswer;
  // Asks the registered processes whether to restart; waits up to 660 seconds for an answer, or
  // until `ctx` ends.
  RestartAnswer askRestart(const Context& ctx, const std::string& promptID, const std::string& reason,
                           std::chrono::system_clock::time_point deadline, bool mayDefer);

 private:
  std::mutex mu_;
  std::optional<Context> ctx_;  // the connection owner's, while there is a connection
  std::shared_ptr<WebSocket> conn_;
  std::vector<UserProcess> users_;
  std::string fixes_;
};


}  // namespace vlm
