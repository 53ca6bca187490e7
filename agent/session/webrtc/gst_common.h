// What the direct link's sources share about GStreamer and GLib: the one main-loop thread, owned
// references, waiting for a promise, and numbers read from structures. Included only by the files of
// this folder.
#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/tasks.h"

namespace vlm::gstlink {

// An owned reference to a GObject (or GstObject); unref'd when dropped.
template <class T>
class ref {
 public:
  ref() = default;
  // Takes over a reference the caller owns.
  static ref adopt(T* p) {
    ref r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  static ref share(T* p) {
    if (p) g_object_ref(p);
    return adopt(p);
  }
  ref(ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ref& operator=(ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ref(const ref&) = delete;
  ref& operator=(const ref&) = delete;
  ~ref() { reset(); }
  void reset() {
    if (p_) g_object_unref(std::exchange(p_, nullptr));
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// The link's GLib main loop on a thread of its own, under the session's context. Work posted to it
// runs in order; once the loop has ended, posted work runs at once on the caller's thread, so a
// close posted at the session's very end is never lost.
class mainLoop {
 public:
  explicit mainLoop(const Context& session);
  ~mainLoop();
  mainLoop(const mainLoop&) = delete;
  mainLoop& operator=(const mainLoop&) = delete;

  void post(std::function<void()> fn);
  // Calls `fn` every `ms` on the loop while it returns true.
  void every(unsigned ms, std::function<bool()> fn);
  // Ends the loop after the work posted before, and waits up to `limit` for its thread.
  void stop(std::chrono::milliseconds limit);

 private:
  void run();

  GMainContext* ctx_;
  GMainLoop* loop_;
  std::mutex mu_;  // guards accepting_
  bool accepting_ = true;
  TaskGroup tasks_;  // last: its task uses what is above
};

// Waits for the reply of `promise`, or for `ctx` to end (the promise is then interrupted). Gives the
// reply (owned by the promise), or the reason there is none.
class promiseWait {
 public:
  promiseWait();
  ~promiseWait();
  GstPromise* promise() const { return promise_; }
  Result<const GstStructure*> wait(const Context& ctx, const char* what);

 private:
  struct state;
  std::shared_ptr<state> st_;
  GstPromise* promise_;
};

// A number member of a structure, whatever its integer or floating type; none when absent.
std::optional<double> number(const GstStructure* s, const char* field);

}  // namespace vlm::gstlink
