// The pasteboard on X11: the CLIPBOARD selection, through one selection thread with an X connection
// of its own. The thread owns CLIPBOARD after a write and answers other programs' requests for it
// (TARGETS, TIMESTAMP, UTF8_STRING, TEXT, STRING or image/png, by INCR when the data is larger than
// one request may carry); it reads what another program owns by asking it, in the same ways; and
// it counts every change of owner that XFixes reports, which is the change count. Callers hand it
// a request and wait for the answer; every conversion has a time limit, so a program that never
// answers, or answers forever, costs a read at most readLimit, and the X server's end costs nothing
// but the connection (the thread connects again when a server answers).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/lib/text.h"
#include "agent/native/linux/clip_image.h"
#include "agent/native/linux/testing.h"
#include "agent/native/linux/x11.h"
#include "agent/native/vlm.h"

namespace vlm::x11 {
namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the other side of a transfer may take.
constexpr auto stepLimit = 2s;     // an owner's answer to one request, and each piece it sends by INCR
constexpr auto readLimit = 10s;    // one whole read, however many requests and pieces it takes
constexpr auto giveLimit = 5s;     // a requestor's taking of each piece that this side sends by INCR
constexpr auto callLimit = 15s;    // a caller's wait for the thread; above the limits of one request
constexpr auto firstConnect = 3s;  // the first caller waits this long for the first connection
constexpr auto reconnectEvery = 1s;
constexpr auto stopLimit = 3s;  // for the thread to end with the process
constexpr std::size_t maxGiving = 32;  // INCR transfers given at once; the oldest gives way

enum class op { read, set, clear, reconnect };

// The answer to one request.
struct outcome {
  int kind = VLM_CLIP_NONE;
  std::string data;
  std::uint64_t count = 0;
  std::string err;  // empty: it went well
};

// One request: the thread alone touches it from when it takes it until `done`, set under the
// thread's mutex.
struct request {
  op what = op::read;
  std::string text, png;  // for set
  outcome out;
  bool done = false;
};

// What this side holds while it owns CLIPBOARD.
struct holding {
  std::shared_ptr<const std::string> data;
  bool picture = false;
  Time since = CurrentTime;
};

// One INCR transfer this side gives: the next piece goes when the requestor deleted the last.
struct giving {
  Window requestor = None;
  Atom property = None;
  Atom type = None;
  std::shared_ptr<const std::string> data;
  std::size_t offset = 0;
  steady::time_point deadline;
};

// What one request of this side as requestor brought.
struct got {
  Atom type = None;
  int format = 0;
  std::string bytes;  // format 8: the bytes; format 32: one 32-bit value in each `long`
};
enum class answer { ok, refused, stuck };

std::string latin1ToUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// STRING is Latin-1: characters beyond it become "?".
std::string utf8ToLatin1(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t n = decodeUtf8(s, i, cp);
    if (n == 0) n = 1, cp = '?';
    out += cp < 0x100 ? static_cast<char>(cp) : '?';
    i += n;
  }
  return out;
}

class selectionThread {
 public:
  static selectionThread& get() {
    static selectionThread t;
    return t;
  }

  std::uint64_t count() const { return connected_ ? count_.load() : 0; }

  // Hands `r` to the thread and waits for its answer. A request that has not been answered in
  // time is left to the thread, which may still be working on it.
  outcome call(std::shared_ptr<request> r) {
    std::unique_lock g(mu_);
    waiting_.push_back(r);
    wake();
    outcome o;
    if (answered_.wait_for(g, callLimit, [&] { return r->done; })) {
      o = std::move(r->out);
    } else {
      std::erase(waiting_, r);
      o.err = "the clipboard's connection to the X server did not answer in time";
    }
    return o;
  }


 private:
  selectionThread() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock g(mu_);
    answered_.wait_for(g, firstConnect, [&] { return tried_; });
  }
  ~selectionThread() {
    std::unique_lock g(mu_);
    stopping_ = true;
    wake();
    // A server that accepts the connection and then never answers holds Xlib's open for ever: the
    // process must end all the same.
    if (!answered_.wait_for(g, stopLimit, [&] { return finished_; })) {
      thread_.detach();
      return;
    }
    g.unlock();
    thread_.join();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }
  selectionThread(const selectionThread&) = delete;
  selectionThread& operator=(const selectionThread&) = delete;

  void wake() {
    std::uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  }

  // ---- The thread ----

  void run() {
    for (;;) {
      if (stopping_) break;
      if (!dpy_ && !connect()) {
        failWaiting("no X display answers");
        sleepOnWake(reconnectEvery);
        continue;
      }
      pump();
      if (lost(dpy_)) {
        disconnect();
        continue;
      }
      expireGiving();
      if (auto r = next()) {
        perform(r->what, *r, r->out);
        std::lock_guard g(mu_);
        r->done = true;
        std::erase(waiting_, r);
        answered_.notify_all();
        continue;
      }
      waitForWork();
    }
    disconnect();
    std::lock_guard g(mu_);
    finished_ = true;
    answered_.notify_all();
  }

  std::shared_ptr<request> next() {
    std::lock_guard g(mu_);
    return waiting_.empty() ? nullptr : waiting_.front();
  }

  void failWaiting(const std::string& why) {
    std::lock_guard g(mu_);
    for (auto& r : waiting_) {
      r->out.err = why;
      r->done = true;
    }
    waiting_.clear();
    tried_ = true;
    answered_.notify_all();
  }

  void sleepOnWake(steady::duration d) {
    pollfd p{wakeFd_, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    drainWake();
  }

  void drainWake() {
    std::uint64_t n = 0;
    while (::read(wakeFd_, &n, sizeof n) > 0) {
    }
  }

  // Waits for X events, a request or the next INCR deadline.
  void waitForWork() {
    int ms = 1000;
    for (const giving& g : giving_)
      ms = std::min<long>(ms, std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(g.deadline - steady::now()).count() + 1));
    pollfd p[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    (void)::poll(p, 2, ms);
    drainWake();
  }

  bool connect() {
    Display* dpy = openOwn();
    if (!dpy) return false;
    int fixesError = 0;
    if (!XFixesQueryExtension(dpy, &fixesEvent_, &fixesError)) {
      closeOwn(dpy);
      failWaiting("the X server has no XFixes extension");
      return false;
    }
    dpy_ = dpy;
    const char* names[] = {"CLIPBOARD",      "TARGETS",    "TIMESTAMP",     "INCR",
                           "UTF8_STRING",    "TEXT",       "image/png",     "image/bmp",
                           "image/x-bmp",    "image/x-MS-bmp", "image/jpeg", "text/uri-list",
                           "x-special/gnome-copied-files", "text/plain;charset=utf-8", "text/plain",
                           "VLM_CLIP_TIME",  "VLM_CLIP_0", "VLM_CLIP_1",    "VLM_CLIP_2", "VLM_CLIP_3"};
    Atom a[std::size(names)];
    XInternAtoms(dpy_, const_cast<char**>(names), static_cast<int>(std::size(names)), False, a);
    clipboard_ = a[0], targets_ = a[1], timestamp_ = a[2], incr_ = a[3], utf8_ = a[4], text_ = a[5];
    png_ = a[6], bmp_ = {a[7], a[8], a[9]}, jpeg_ = a[10], uriList_ = a[11], gnomeFiles_ = a[12];
    plainUtf8_ = a[13], plain_ = a[14], timeProp_ = a[15];
    for (int i = 0; i < 4; i++) props_[i] = a[16 + i];
    Window root = DefaultRootWindow(dpy_);
    win_ = XCreateSimpleWindow(dpy_, root, -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, win_, PropertyChangeMask);
    XFixesSelectSelectionInput(dpy_, root, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    // The basic request size, not the extended one: larger data goes by INCR, as every program
    // expects of a transfer of some size.
    piece_ = static_cast<std::size_t>(XMaxRequestSize(dpy_)) * 4 - 256;
    XSync(dpy_, False);
    // A new connection may find anything on the clipboard: it counts as a change.
    count_++;
    std::lock_guard g(mu_);
    connected_ = true;
    tried_ = true;
    answered_.notify_all();
    return true;
  }

  void disconnect() {
    if (!dpy_) return;
    {
      std::lock_guard g(mu_);
      connected_ = false;
    }
    if (!lost(dpy_)) XDestroyWindow(dpy_, win_);
    closeOwn(dpy_);
    dpy_ = nullptr;
    win_ = None;
    mine_.reset();
    giving_.clear();
  }

  // Handles every event that has come.
  void pump() {
    while (!lost(dpy_) && XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
      handle(e);
    }
  }

  // Handles events until one that `want` takes, or `until`; false when none came in time or the
  // connection was lost.
  bool waitFor(const std::function<bool(const XEvent&)>& want, steady::time_point until, XEvent* out = nullptr) {
    for (;;) {
      while (!lost(dpy_) && XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        handle(e);
        if (want(e)) {
          if (out) *out = e;
          return true;
        }
      }
      if (lost(dpy_) || stopping_) return false;
      auto now = steady::now();
      if (now >= until) return false;
      expireGiving();
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<long>(ms, 250)));
    }
  }

  // What every event means, whoever waits.
  void handle(const XEvent& e) {
    if (e.type == fixesEvent_ + XFixesSelectionNotify) {
      const auto& f = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
      if (f.selection == clipboard_) count_++;
    } else if (e.type == SelectionRequest) {
      serve(e.xselectionrequest);
    } else if (e.type == SelectionClear) {
      if (e.xselectionclear.selection == clipboard_ && mine_ && e.xselectionclear.time >= mine_->since) mine_.reset();
    } else if (e.type == PropertyNotify && e.xproperty.window != win_ && e.xproperty.state == PropertyDelete) {
      givePiece(e.xproperty.window, e.xproperty.atom);
    }
  }

  // ---- As owner ----

  void serve(const XSelectionRequestEvent& rq) {
    XSelectionEvent ans{};
    ans.type = SelectionNotify;
    ans.display = dpy_;
    ans.requestor = rq.requestor;
    ans.selection = rq.selection;
    ans.target = rq.target;
    ans.time = rq.time;
    ans.property = None;
    // Clients of the old conventions name no property: the target's name serves.
    const Atom prop = rq.property == None ? rq.target : rq.property;
    const bool ours = rq.selection == clipboard_ && mine_ && (rq.time == CurrentTime || rq.time >= mine_->since);
    // The requestor may be gone by now: its errors must not count as this side's.
    errorTrap trap(dpy_);
    if (ours && give(rq.requestor, prop, rq.target)) ans.property = prop;
    XSendEvent(dpy_, rq.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&ans));
    if (trap.failed()) stopGiving(rq.requestor, prop);
  }

  // Puts the answer to `target` into the requestor's property; false when this side has none.
  bool give(Window requestor, Atom prop, Atom target) {
    const holding& h = *mine_;
    if (target == targets_) {
      std::vector<long> list = {static_cast<long>(targets_), static_cast<long>(timestamp_)};
      if (h.picture) {
        list.push_back(static_cast<long>(png_));
      } else {
        for (Atom a : {utf8_, text_, static_cast<Atom>(XA_STRING)}) list.push_back(static_cast<long>(a));
      }
      XChangeProperty(dpy_, requestor, prop, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list.data()),
                      static_cast<int>(list.size()));
      return true;
    }
    if (target == timestamp_) {
      long t = static_cast<long>(h.since);
      XChangeProperty(dpy_, requestor, prop, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&t), 1);
      return true;
    }
    std::shared_ptr<const std::string> data;
    Atom type = None;
    if (h.picture && target == png_) {
      data = h.data, type = png_;
    } else if (!h.picture && (target == utf8_ || target == text_)) {
      data = h.data, type = utf8_;
    } else if (!h.picture && target == XA_STRING) {
      data = std::make_shared<const std::string>(utf8ToLatin1(*h.data)), type = XA_STRING;
    } else {
      return false;
    }
    if (data->size() <= piece_) {
      XChangeProperty(dpy_, requestor, prop, type, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(data->data()),
                      static_cast<int>(data->size()));
      return true;
    }
    // INCR: the size as a lower bound, then a piece each time the requestor deletes the property.
    stopGiving(requestor, prop);
    if (giving_.size() >= maxGiving) stopGiving(giving_.front().requestor, giving_.front().property);
    XSelectInput(dpy_, requestor, PropertyChangeMask);
    long size = static_cast<long>(std::min<std::size_t>(data->size(), LONG_MAX));
    XChangeProperty(dpy_, requestor, prop, incr_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
    giving_.push_back({requestor, prop, type, std::move(data), 0, steady::now() + giveLimit});
    return true;
  }

  void givePiece(Window requestor, Atom prop) {
    auto it = std::find_if(giving_.begin(), giving_.end(), [&](const giving& g) { return g.requestor == requestor && g.property == prop; });
    if (it == giving_.end()) return;
    std::size_t n = std::min(piece_, it->data->size() - it->offset);
    errorTrap trap(dpy_);
    XChangeProperty(dpy_, requestor, prop, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(n));
    it->offset += n;
    it->deadline = steady::now() + giveLimit;
    // The empty piece ends the transfer.
    if (n == 0 || trap.failed()) stopGiving(requestor, prop);
  }

  void stopGiving(Window requestor, Atom prop) {
    std::erase_if(giving_, [&](const giving& g) { return g.requestor == requestor && g.property == prop; });
    bool more = std::any_of(giving_.begin(), giving_.end(), [&](const giving& g) { return g.requestor == requestor; });
    if (!more && requestor != win_) {
      errorTrap trap(dpy_);
      XSelectInput(dpy_, requestor, NoEventMask);
      (void)trap.failed();
    }
  }

  // Requestors that stopped taking pieces are given up.
  void expireGiving() {
    auto now = steady::now();
    std::vector<std::pair<Window, Atom>> late;
    for (const giving& g : giving_)
      if (g.deadline <= now) late.emplace_back(g.requestor, g.property);
    for (auto [w, p] : late) stopGiving(w, p);
  }

  // ---- As requestor ----

  // Asks the owner for `target`, and reads the answer, piece by piece when it comes by INCR; stops
  // reading after VLM_CLIP_READ_MAX bytes.
  answer convert(Atom target, steady::time_point deadline, got& out) {
    const Atom prop = props_[nextProp_++ % std::size(props_)];
    XDeleteProperty(dpy_, win_, prop);
    XConvertSelection(dpy_, clipboard_, target, prop, win_, CurrentTime);
    XEvent e;
    auto notified = [&](const XEvent& ev) {
      return ev.type == SelectionNotify && ev.xselection.requestor == win_ && ev.xselection.selection == clipboard_ &&
             ev.xselection.target == target && (ev.xselection.property == prop || ev.xselection.property == None);
    };
    if (!waitFor(notified, std::min(deadline, steady::now() + stepLimit), &e)) return answer::stuck;
    if (e.xselection.property == None) return answer::refused;
    if (!take(prop, out)) return answer::refused;
    if (out.type != incr_) return answer::ok;

    out = got{};
    for (;;) {
      auto newValue = [&](const XEvent& ev) {
        return ev.type == PropertyNotify && ev.xproperty.window == win_ && ev.xproperty.atom == prop &&
               ev.xproperty.state == PropertyNewValue;
      };
      if (!waitFor(newValue, std::min(deadline, steady::now() + stepLimit))) {
        XDeleteProperty(dpy_, win_, prop);
        return answer::stuck;
      }
      got piece;
      if (!take(prop, piece)) return answer::refused;
      if (piece.bytes.empty()) return answer::ok;
      out.type = piece.type;
      out.format = piece.format;
      out.bytes.append(piece.bytes, 0, VLM_CLIP_READ_MAX - out.bytes.size());
      if (out.bytes.size() >= VLM_CLIP_READ_MAX) {
        // Enough: the owner's remaining pieces are left unread, and it gives up on its own.
        XDeleteProperty(dpy_, win_, prop);
        return answer::ok;
      }
    }
  }

  // Reads and deletes this side's property `prop`, at most VLM_CLIP_READ_MAX bytes of it.
  bool take(Atom prop, got& out) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, win_, prop, 0, VLM_CLIP_READ_MAX / 4, True, AnyPropertyType, &type, &format, &n, &after,
                           &data) != Success)
      return false;
    out.type = type;
    out.format = format;
    std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    out.bytes.assign(reinterpret_cast<const char*>(data), data ? n * unit : 0);
    if (data) XFree(data);
    if (after > 0) XDeleteProperty(dpy_, win_, prop);  // cut: the rest is not wanted
    return type != None;
  }

  static std::vector<Atom> atomsOf(const got& g) {
    std::vector<Atom> out;
    if (g.format != 32) return out;
    std::size_t n = g.bytes.size() / sizeof(long);
    out.reserve(n);
    for (std::size_t i = 0; i < n; i++) {
      long v = 0;
      std::memcpy(&v, g.bytes.data() + i * sizeof(long), sizeof v);
      out.push_back(static_cast<Atom>(static_cast<unsigned long>(v) & 0xFFFFFFFFul));
    }
    return out;
  }

  void read(outcome& r) {
    const auto deadline = steady::now() + readLimit;
    Window owner = XGetSelectionOwner(dpy_, clipboard_);
    if (owner == None) return;
    if (owner == win_ && mine_) {
      r.kind = mine_->picture ? VLM_CLIP_PNG : VLM_CLIP_TEXT;
      r.data = *mine_->data;
      return;
    }
    auto stuck = [&](Atom target) {
      char* name = XGetAtomName(dpy_, target);
      r.err = std::string("the clipboard's owner did not answer the request for ") + (name ? name : "?") +
              (steady::now() >= deadline ? " in time" : " within 2 s");
      if (name) XFree(name);
      r.kind = VLM_CLIP_NONE;
      r.data.clear();
    };
    got g;
    std::vector<Atom> offered;
    switch (convert(targets_, deadline, g)) {
      case answer::stuck: return stuck(targets_);
      case answer::refused: offered = {utf8_, XA_STRING}; break;  // an owner of the old conventions
      case answer::ok: offered = atomsOf(g); break;
    }
    auto has = [&](Atom a) { return std::find(offered.begin(), offered.end(), a) != offered.end(); };
    if (has(uriList_) || has(gnomeFiles_)) {
      r.kind = VLM_CLIP_FILES;
      return;
    }
    // Pictures: PNG as it is, the others made into PNG.
    std::vector<std::pair<Atom, std::optional<std::string> (*)(std::string_view)>> pictures = {{png_, nullptr}};
    for (Atom b : bmp_) pictures.emplace_back(b, pngFromBmp);
    pictures.emplace_back(jpeg_, pngFromJpeg);
    for (auto [target, toPng] : pictures) {
      if (!has(target)) continue;
      got p;
      answer a = convert(target, deadline, p);
      if (a == answer::stuck) return stuck(target);
      if (a != answer::ok || p.format != 8 || p.bytes.empty()) continue;
      if (!toPng) {
        r.kind = VLM_CLIP_PNG;
        r.data = std::move(p.bytes);
        return;
      }
      if (auto png = toPng(p.bytes)) {
        r.kind = VLM_CLIP_PNG;
        r.data = std::move(*png);
        return;
      }
    }
    for (Atom target : {utf8_, plainUtf8_, static_cast<Atom>(XA_STRING), text_, plain_}) {
      if (!has(target)) continue;
      got t;
      answer a = convert(target, deadline, t);
      if (a == answer::stuck) return stuck(target);
      if (a != answer::ok || t.format != 8 || t.bytes.empty()) continue;
      // STRING is Latin-1; TEXT comes as whichever type the owner chose; plain text of no named
      // character set is taken as UTF-8 when it is that.
      bool latin1 = t.type == XA_STRING || (target == plain_ && !validUtf8(t.bytes));
      if (target == text_ && t.type != utf8_ && t.type != XA_STRING) continue;
      r.kind = VLM_CLIP_TEXT;
      r.data = latin1 ? latin1ToUtf8(t.bytes) : std::move(t.bytes);
      return;
    }
  }

  // ---- Writes ----

  // The server's time now, from a property change of this side's own window.
  std::optional<Time> serverTime() {
    XChangeProperty(dpy_, win_, timeProp_, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XEvent e;
    auto changed = [&](const XEvent& ev) {
      return ev.type == PropertyNotify && ev.xproperty.window == win_ && ev.xproperty.atom == timeProp_;
    };
    if (!waitFor(changed, steady::now() + stepLimit, &e)) return std::nullopt;
    return e.xproperty.time;
  }

  void set(request& q, outcome& r) {
    auto t = serverTime();
    if (!t) {
      r.err = "the X server did not answer";
      return;
    }
    const bool picture = !q.png.empty();
    if (!picture && (q.text.empty() || !validUtf8(q.text))) {
      // Nothing to put: the clipboard is only cleared. The server reports the change before it
      // answers the sync, so the count takes it in.
      clearAt(*t);
      XSync(dpy_, False);
      pump();
      r.count = count_;
      return;
    }
    mine_ = holding{std::make_shared<const std::string>(picture ? std::move(q.png) : std::move(q.text)), picture, *t};
    XSetSelectionOwner(dpy_, clipboard_, win_, *t);
    if (XGetSelectionOwner(dpy_, clipboard_) != win_) {
      mine_.reset();
      r.err = "the X server did not give this program the clipboard";
      return;
    }
    // The count after the write is the one XFixes reports for this very change of owner.
    std::uint64_t at = 0;
    if (!waitFor([&](const XEvent& ev) { return ownerChange(ev, win_, *t) && (at = count_, true); }, steady::now() + stepLimit)) {
      r.err = "the X server did not report the new owner of the clipboard";
      return;
    }
    r.count = at;
  }

  bool ownerChange(const XEvent& ev, Window owner, Time t) const {
    if (ev.type != fixesEvent_ + XFixesSelectionNotify) return false;
    const auto& f = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
    return f.selection == clipboard_ && f.subtype == XFixesSetSelectionOwnerNotify && f.owner == owner &&
           f.selection_timestamp == t;
  }

  void clearAt(Time t) {
    mine_.reset();
    XSetSelectionOwner(dpy_, clipboard_, None, t);
  }

  void perform(op what, request& q, outcome& r) {
    switch (what) {
      case op::read: read(r); break;
      case op::set: set(q, r); break;
      case op::clear:
        if (auto t = serverTime()) {
          clearAt(*t);
          XSync(dpy_, False);
        } else {
          r.err = "the X server did not answer";
        }
        break;
      case op::reconnect:
        disconnect();  // the next request opens a new one
        return;
    }
    if (lost(dpy_) && r.err.empty()) r.err = "the connection to the X server was lost";
    if (lost(dpy_)) r.count = 0;
  }

  // Shared with callers, under mu_.
  std::mutex mu_;
  std::condition_variable answered_;
  std::deque<std::shared_ptr<request>> waiting_;
  bool tried_ = false, finished_ = false;
  std::atomic<bool> stopping_{false};  // set under mu_; read by the waits of a request too
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> count_{0};
  int wakeFd_;

  // The thread's own.
  Display* dpy_ = nullptr;
  Window win_ = None;
  int fixesEvent_ = 0;
  std::size_t piece_ = 0;
  Atom clipboard_ = None, targets_ = None, timestamp_ = None, incr_ = None, utf8_ = None, text_ = None;
  Atom png_ = None, jpeg_ = None, uriList_ = None, gnomeFiles_ = None, plainUtf8_ = None, plain_ = None, timeProp_ = None;
  std::vector<Atom> bmp_;
  Atom props_[4] = {};
  unsigned nextProp_ = 0;
  std::optional<holding> mine_;
  std::vector<giving> giving_;

  std::thread thread_;  // last: it uses everything above
};

std::shared_ptr<request> ask(op what) {
  auto r = std::make_shared<request>();
  r->what = what;
  return r;
}

// The last failure of a call made on this thread, for vlm_clip_error: each caller reads its own.
thread_local std::string failure;

outcome call(std::shared_ptr<request> r) {
  outcome o = selectionThread::get().call(std::move(r));
  if (!o.err.empty()) failure = o.err;
  return o;
}

}  // namespace

void clipReconnect() { (void)call(ask(op::reconnect)); }

}  // namespace vlm::x11

using vlm::x11::ask;
using vlm::x11::call;
using vlm::x11::op;
using vlm::x11::selectionThread;

extern "C" {

std::uint64_t vlm_clip_count(void) { return selectionThread::get().count(); }

std::uint8_t* vlm_clip_read(int* kind, size_t* len) {
  *kind = VLM_CLIP_NONE;
  *len = 0;
  auto o = call(ask(op::read));
  if (!o.err.empty()) return nullptr;
  if (o.kind == VLM_CLIP_FILES) {
    *kind = VLM_CLIP_FILES;
    return nullptr;
  }
  if (o.data.empty()) return nullptr;
  auto* buf = static_cast<std::uint8_t*>(std::malloc(o.data.size()));
  if (!buf) return nullptr;
  std::memcpy(buf, o.data.data(), o.data.size());
  *kind = o.kind;
  *len = o.data.size();
  return buf;
}

std::uint64_t vlm_clip_set(const std::uint8_t* text, size_t text_len, const std::uint8_t* png, size_t png_len) {
  auto r = ask(op::set);
  if (png && png_len > 0) r->png.assign(reinterpret_cast<const char*>(png), png_len);
  else if (text && text_len > 0) r->text.assign(reinterpret_cast<const char*>(text), text_len);
  auto o = call(std::move(r));
  return o.err.empty() ? o.count : 0;
}

void vlm_clip_clear(void) { (void)call(ask(op::clear)); }

char* vlm_clip_error(void) {
  if (vlm::x11::failure.empty()) return nullptr;
  return strdup(std::exchange(vlm::x11::failure, {}).c_str());
}

}  // extern "C"
