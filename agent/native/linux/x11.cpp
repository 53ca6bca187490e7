#include "agent/native/linux/x11.h"

#include <atomic>

namespace vlm::x11 {
namespace {

std::mutex connMu;
Display* conn = nullptr;

// Errors are counted per serial, so that a trap only sees the errors of its own requests.
std::atomic<unsigned long> lastErrorSerial{0};

int onError(Display*, XErrorEvent* e) {
  lastErrorSerial = e->serial;
  return 0;
}

}  // namespace

std::unique_lock<std::mutex> lock() { return std::unique_lock(connMu); }

void catchErrors() { XSetErrorHandler(onError); }

Display* display() {
  if (!conn) {
    conn = XOpenDisplay(nullptr);
    if (conn) XSetErrorHandler(onError);
  }
  return conn;
}

errorTrap::errorTrap(Display* dpy) : dpy_(dpy), firstSerial_(NextRequest(dpy)) {}

errorTrap::~errorTrap() = default;

bool errorTrap::failed() {
  XSync(dpy_, False);
  return lastErrorSerial >= firstSerial_;
}

origin& mainOrigin() {
  static origin o;
  return o;
}

}  // namespace vlm::x11
