#include "agent/native/linux/x11.h"

#include <map>

namespace vlm::x11 {
namespace {

std::mutex connMu;
Display* conn = nullptr;

// Per connection: the serial of its last failed request, and whether it is one that survives the
// server's loss. Serials count per connection, so one table entry each; the handlers run on the
// thread whose Xlib call met the error, and hold this mutex only for the table.
struct connState {
  unsigned long lastErrorSerial = 0;
  bool own = false;
  bool lost = false;
};
std::mutex tableMu;
std::map<Display*, connState> table;

XIOErrorHandler previousIOHandler = nullptr;

int onError(Display* dpy, XErrorEvent* e) {
  std::lock_guard g(tableMu);
  table[dpy].lastErrorSerial = e->serial;
  return 0;
}

// For the shared connection the old behaviour stands (Xlib's own handler ends the process: capture
// and input cannot go on without the server); an own connection is only marked lost.
int onIOError(Display* dpy) {
  {
    std::lock_guard g(tableMu);
    auto it = table.find(dpy);
    if (it != table.end() && it->second.own) {
      it->second.lost = true;
      return 0;
    }
  }
  return previousIOHandler ? previousIOHandler(dpy) : 0;
}

// Called by Xlib after the I/O error handler returned for a connection that asked for it: returning
// leaves the connection dead (every later call returns at once) instead of ending the process.
void keepProcess(Display*, void*) {}

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(onError);
    previousIOHandler = XSetIOErrorHandler(onIOError);
  });
}

}  // namespace

std::unique_lock<std::mutex> lock() { return std::unique_lock(connMu); }

void catchErrors() { XSetErrorHandler(onError); }

Display* display() {
  if (!conn) {
    installHandlers();
    conn = XOpenDisplay(nullptr);
    if (conn) {
      std::lock_guard g(tableMu);
      table[conn] = connState{};
    }
  }
  return conn;
}

Display* openOwn() {
  installHandlers();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return nullptr;
  {
    // Afresh: a connection closed before may have had the same address.
    std::lock_guard g(tableMu);
    table[dpy] = connState{.own = true};
  }
  XSetIOErrorExitHandler(dpy, keepProcess, nullptr);
  return dpy;
}

bool lost(Display* dpy) {
  std::lock_guard g(tableMu);
  auto it = table.find(dpy);
  return it != table.end() && it->second.lost;
}

void closeOwn(Display* dpy) {
  if (!dpy) return;
  XCloseDisplay(dpy);  // its entry stays until then: a dead connection must not reach Xlib's own handler
  std::lock_guard g(tableMu);
  table.erase(dpy);
}

errorTrap::errorTrap(Display* dpy) : dpy_(dpy), firstSerial_(NextRequest(dpy)) {}

errorTrap::~errorTrap() = default;

bool errorTrap::failed() {
  XSync(dpy_, False);
  std::lock_guard g(tableMu);
  auto it = table.find(dpy_);
  return it != table.end() && it->second.lastErrorSerial >= firstSerial_;
}

origin& mainOrigin() {
  static origin o;
  return o;
}

}  // namespace vlm::x11
