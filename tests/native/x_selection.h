// Programs of the person's session for the clipboard tests, as X clients of their own: an owner
// of CLIPBOARD that answers as a well-behaved program does (by INCR in pieces of a chosen size), or
// not at all, or with pieces that never end; a requestor that fetches a target and says whether it
// came by INCR; and xclip, the command-line program, for copying and pasting as a user would.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/lib/process.h"
#include "agent/lib/run.h"
#include "tests/native/x_client.h"

namespace vlm::testing {

using namespace std::chrono_literals;

// Waits at most `limit` for `pred`: for what another X client did to reach this one.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class xOwner {
 public:
  enum class mode {
    normal,   // answers every target it has
    silent,   // takes requests and never answers them
    endless,  // answers by INCR and sends pieces for ever
  };

  // Owns CLIPBOARD with these targets (name, data) once constructed; offers `extra` more target
  // names that it does not answer.
  explicit xOwner(std::map<std::string, std::string> targets, mode m = mode::normal, std::size_t piece = 64 * 1024,
                  std::size_t extra = 0)
      : dpy_(XOpenDisplay(testDisplay().c_str())), mode_(m), piece_(piece) {
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, win_, PropertyChangeMask);
    clipboard_ = atom("CLIPBOARD");
    targetsAtom_ = atom("TARGETS");
    incr_ = atom("INCR");
    for (auto& [name, data] : targets) data_[atom(name)] = std::move(data);
    offered_.push_back(static_cast<long>(targetsAtom_));
    std::vector<std::string> names;
    for (std::size_t i = 0; i < extra; i++) names.push_back("application/x-vlm-test-" + std::to_string(i));
    std::vector<char*> ptrs;
    for (auto& n : names) ptrs.push_back(n.data());
    std::vector<Atom> extras(extra);
    if (extra) XInternAtoms(dpy_, ptrs.data(), static_cast<int>(extra), False, extras.data());
    for (Atom a : extras) offered_.push_back(static_cast<long>(a));
    for (auto& [a, d] : data_) offered_.push_back(static_cast<long>(a));
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    XSync(dpy_, False);
    loop_ = std::thread([this] { run(); });
  }
  ~xOwner() {
    stop_ = true;
    loop_.join();
    XCloseDisplay(dpy_);
  }
  xOwner(const xOwner&) = delete;
  xOwner& operator=(const xOwner&) = delete;

  int requests() const { return requests_; }

 private:
  Atom atom(const std::string& name) { return XInternAtom(dpy_, name.c_str(), False); }

  void run() {
    while (!stop_) {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == SelectionRequest) answer(e.xselectionrequest);
        if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete && e.xproperty.window == to_) more();
      }
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }

  void answer(const XSelectionRequestEvent& rq) {
    requests_++;
    if (mode_ == mode::silent) return;
    XSelectionEvent ans{};
    ans.type = SelectionNotify;
    ans.requestor = rq.requestor;
    ans.selection = rq.selection;
    ans.target = rq.target;
    ans.time = rq.time;
    ans.property = rq.property;
    if (rq.target == targetsAtom_) {
      XChangeProperty(dpy_, rq.requestor, rq.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(offered_.data()), static_cast<int>(offered_.size()));
    } else if (auto it = data_.find(rq.target); it != data_.end()) {
      const std::string& d = it->second;
      if (d.size() <= piece_ && mode_ == mode::normal) {
        XChangeProperty(dpy_, rq.requestor, rq.property, rq.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(d.data()), static_cast<int>(d.size()));
      } else {
        XSelectInput(dpy_, rq.requestor, PropertyChangeMask);
        long size = static_cast<long>(d.size());
        XChangeProperty(dpy_, rq.requestor, rq.property, incr_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
        to_ = rq.requestor, prop_ = rq.property, type_ = rq.target, sending_ = &d, at_ = 0;
      }
    } else {
      ans.property = None;
    }
    XSendEvent(dpy_, rq.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&ans));
    XFlush(dpy_);
  }

  void more() {
    if (!sending_) return;
    std::size_t n = mode_ == mode::endless ? piece_ : std::min(piece_, sending_->size() - at_);
    std::string endless(mode_ == mode::endless ? piece_ : 0, 'x');
    const char* from = mode_ == mode::endless ? endless.data() : sending_->data() + at_;
    XChangeProperty(dpy_, to_, prop_, type_, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(from), static_cast<int>(n));
    XFlush(dpy_);
    at_ += n;
    if (n == 0) sending_ = nullptr;
  }

  Display* dpy_;
  mode mode_;
  std::size_t piece_;
  Window win_ = None;
  Atom clipboard_ = None, targetsAtom_ = None, incr_ = None;
  std::map<Atom, std::string> data_;
  std::vector<long> offered_;
  // The one INCR transfer under way.
  Window to_ = None;
  Atom prop_ = None, type_ = None;
  const std::string* sending_ = nullptr;
  std::size_t at_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

// What a program that pastes gets for `target`: its type, its bytes, and whether it came by INCR.
struct fetched {
  std::string type;
  std::string bytes;
  bool incr = false;
  bool ok = false;
};

inline fetched fetch(const std::string& target, std::chrono::milliseconds limit = 5000ms) {
  fetched out;
  Display* dpy = XOpenDisplay(testDisplay().c_str());
  if (!dpy) return out;
  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(dpy, win, PropertyChangeMask);
  Atom prop = XInternAtom(dpy, "VLM_TEST_PASTE", False), incr = XInternAtom(dpy, "INCR", False);
  XConvertSelection(dpy, XInternAtom(dpy, "CLIPBOARD", False), XInternAtom(dpy, target.c_str(), False), prop, win, CurrentTime);
  XFlush(dpy);
  auto until = std::chrono::steady_clock::now() + limit;
  // The next event of `type` on `win` (for PropertyNotify: a new value of `prop`), within the limit.
  auto next = [&](int type, XEvent& e) {
    for (;;) {
      while (XPending(dpy)) {
        XNextEvent(dpy, &e);
        if (e.type == type && (type != PropertyNotify || (e.xproperty.atom == prop && e.xproperty.state == PropertyNewValue)))
          return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  };
  auto take = [&](std::string& bytes, Atom& type) {
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy, win, prop, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &n, &after, &data);
    std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    bytes.assign(reinterpret_cast<const char*>(data), data ? n * unit : 0);
    if (data) XFree(data);
  };
  XEvent e;
  if (next(SelectionNotify, e) && e.xselection.property != None) {
    Atom type = None;
    take(out.bytes, type);
    out.ok = true;
    if (type == incr) {
      out.incr = true;
      out.bytes.clear();
      for (;;) {
        if (!next(PropertyNotify, e)) {
          out.ok = false;
          break;
        }
        std::string piece;
        take(piece, type);
        if (piece.empty()) break;
        out.bytes += piece;
      }
    }
    if (char* name = type != None ? XGetAtomName(dpy, type) : nullptr) {
      out.type = name;
      XFree(name);
    }
  }
  XCloseDisplay(dpy);
  return out;
}

// xclip copying the file as `target`, as a person copies in a program: it stays the owner of
// CLIPBOARD until another program takes over or kill() ends it. Constructed once it owns it.
class xclipCopy {
 public:
  explicit xclipCopy(const std::string& file, const std::string& target = "UTF8_STRING") {
    // xclip's request for the selection may reach the server after its start: the change of owner
    // that XFixes reports says when it has.
    Display* watch = XOpenDisplay(testDisplay().c_str());
    int event = 0, error = 0;
    if (!watch || !XFixesQueryExtension(watch, &event, &error)) return;
    Atom clipboard = XInternAtom(watch, "CLIPBOARD", False);
    XFixesSelectSelectionInput(watch, DefaultRootWindow(watch), clipboard, XFixesSetSelectionOwnerNotifyMask);
    XSync(watch, False);
    ProcessSpec spec;
    spec.program = "xclip";
    spec.args = {"-quiet", "-selection", "clipboard", "-t", target, "-i", file};  // in the foreground
    spec.out = Stdio::null;
    if (auto p = Process::start(spec)) proc_.emplace(std::move(*p));
    auto until = std::chrono::steady_clock::now() + 10s;
    while (proc_ && !ok_ && std::chrono::steady_clock::now() < until) {
      while (!ok_ && XPending(watch)) {
        XEvent e;
        XNextEvent(watch, &e);
        ok_ = e.type == event + XFixesSelectionNotify && reinterpret_cast<XFixesSelectionNotifyEvent&>(e).owner != None;
      }
      pollfd p{ConnectionNumber(watch), POLLIN, 0};
      if (!ok_) ::poll(&p, 1, 100);
    }
    XCloseDisplay(watch);
  }
  xclipCopy(const xclipCopy&) = delete;
  xclipCopy& operator=(const xclipCopy&) = delete;
  bool ok() const { return ok_; }
  // Ends the program that owns the selection.
  void kill() {
    if (proc_) (void)proc_->kill(SIGKILL), (void)proc_->wait();
  }

 private:
  std::optional<Process> proc_;  // ends with the object
  bool ok_ = false;
};

// What xclip pastes for `target`.
inline std::string xclipPaste(const std::string& target = "UTF8_STRING") {
  return systemRunner().run(Context::background(), 10s, "xclip", {"-selection", "clipboard", "-o", "-t", target}).out;
}

}  // namespace vlm::testing
