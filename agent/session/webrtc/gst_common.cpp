#include "agent/session/webrtc/gst_common.h"

#include "agent/lib/chan.h"

namespace vlm::gstlink {

namespace {

struct task {
  std::function<void()> fn;
};

gboolean runOnce(gpointer data) {
  static_cast<task*>(data)->fn();
  return G_SOURCE_REMOVE;
}

struct repeating {
  std::function<bool()> fn;
};

gboolean runAgain(gpointer data) { return static_cast<repeating*>(data)->fn() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; }

}  // namespace

mainLoop::mainLoop(const Context& session)
    : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)), tasks_(session) {
  tasks_.start("direct link loop", [this](const Context& c) {
    // The session's end ends the loop too; stop() does so in order.
    OnDone quit = c.onDone([this] { post([this] { g_main_loop_quit(loop_); }); });
    run();
  });
}

mainLoop::~mainLoop() {
  stop(std::chrono::seconds(2));
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

void mainLoop::run() {
  g_main_context_push_thread_default(ctx_);
  g_main_loop_run(loop_);
  {
    std::lock_guard lock(mu_);
    accepting_ = false;
  }
  // What was posted before the end still runs (connections waiting to be closed).
  while (g_main_context_iteration(ctx_, FALSE)) {
  }
  g_main_context_pop_thread_default(ctx_);
}

void mainLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (accepting_) {
      GSource* src = g_idle_source_new();
      g_source_set_callback(src, runOnce, new task{std::move(fn)}, [](gpointer d) { delete static_cast<task*>(d); });
      g_source_attach(src, ctx_);
      g_source_unref(src);
      return;
    }
  }
  fn();
}

void mainLoop::every(unsigned ms, std::function<bool()> fn) {
  std::lock_guard lock(mu_);
  if (!accepting_) return;
  GSource* src = g_timeout_source_new(ms);
  g_source_set_callback(src, runAgain, new repeating{std::move(fn)}, [](gpointer d) { delete static_cast<repeating*>(d); });
  g_source_attach(src, ctx_);
  g_source_unref(src);
}

void mainLoop::stop(std::chrono::milliseconds limit) {
  post([this] { g_main_loop_quit(loop_); });
  auto [c, cancel] = withTimeout(Context::root(Clock::real()), limit);
  (void)tasks_.wait(c);
  (void)tasks_.stop(std::chrono::milliseconds(0));
}

struct promiseWait::state {
  Signal done;
};

promiseWait::promiseWait() : st_(std::make_shared<state>()) {
  promise_ = gst_promise_new_with_change_func(
      [](GstPromise*, gpointer d) { (*static_cast<std::shared_ptr<state>*>(d))->done.send(); },
      new std::shared_ptr<state>(st_), [](gpointer d) { delete static_cast<std::shared_ptr<state>*>(d); });
}

promiseWait::~promiseWait() { gst_promise_unref(promise_); }

Result<const GstStructure*> promiseWait::wait(const Context& ctx, const char* what) {
  Woken w = waitFirst(ctx, {&st_->done});
  if (w.kind == Woken::done) {
    gst_promise_interrupt(promise_);
    return fail(ctx.err() ? ctx.err() : errors::canceled);
  }
  if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) return fail(fmt::format("{}: no answer from the stack", what));
  const GstStructure* reply = gst_promise_get_reply(promise_);
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    std::string text = err ? err->message : "failed";
    if (err) g_error_free(err);
    return fail(fmt::format("{}: {}", what, text));
  }
  return reply;
}

std::optional<double> number(const GstStructure* s, const char* field) {
  const GValue* v = s ? gst_structure_get_value(s, field) : nullptr;
  if (!v) return std::nullopt;
  GValue d = G_VALUE_INIT;
  g_value_init(&d, G_TYPE_DOUBLE);
  std::optional<double> out;
  if (g_value_type_transformable(G_VALUE_TYPE(v), G_TYPE_DOUBLE) && g_value_transform(v, &d)) out = g_value_get_double(&d);
  g_value_unset(&d);
  return out;
}

}  // namespace vlm::gstlink
