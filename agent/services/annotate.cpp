#include "agent/services/annotate.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "agent/base/log.h"

namespace vlm {

namespace {

using namespace std::chrono_literals;

// A line the overlay has begun to take gets this long to go in whole; an overlay that takes
// nothing for that long is given up.
constexpr auto lineFinish = 1s;

// Writes `data` to the pipe `fd`: all of it; none when there was no room at once (the command is
// dropped rather than holding up the session's reading); broken when the overlay has gone, or
// stopped taking a line it had begun. An overlay that has gone gives an error, never the signal
// that would end this process.
enum class wrote { all, none, broken };
wrote writeLine(int fd, std::string_view data) {
  sigset_t pipeSignal, old, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE);
  wrote result = wrote::all;
  bool started = false;
  auto giveUp = std::chrono::steady_clock::now() + lineFinish;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      started = true;
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!started) {
        result = wrote::none;
        break;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now()).count();
      pollfd p{fd, POLLOUT, 0};
      if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) > 0) continue;
    }
    result = wrote::broken;
    break;
  }
  // A SIGPIPE of this write waits, blocked, on this thread: take it before unblocking.
  sigpending(&pending);
  if (!wasPending && sigismember(&pending, SIGPIPE)) {
    int sig = 0;
    sigwait(&pipeSignal, &sig);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

// The commands that draw nothing where nothing is drawn yet.
bool needsNoLayer(const annCmd& c) {
  return c.op == "undo" || c.op == "clear" || (c.op == "laser" && c.x < 0) || (c.op == "board" && !c.on);
}

}  // namespace

// ---- macAnn ----

Result<std::unique_ptr<annLayer>> macAnn::open(const Context& parent, ProcessSpec cmd) {
  cmd.in = Stdio::pipe;
  cmd.out = Stdio::null;
  auto started = Process::start(cmd);
  if (!started) return fail(started.error());
  auto p = std::make_shared<Process>(std::move(*started));
  std::unique_ptr<macAnn> layer(new macAnn);
  layer->in_ = std::move(p->stdinPipe());
  int flags = ::fcntl(layer->in_.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(layer->in_.get(), F_SETFL, flags | O_NONBLOCK);
  layer->waiting_ = std::make_unique<TaskGroup>(parent);
  auto [watch, stop] = withCancel(layer->waiting_->context());
  layer->stop_ = std::move(stop);
  // The overlay is reaped as soon as it ends, by itself or killed.
  if (!layer->waiting_->start("drawing layer", [p, watch](const Context&) { (void)p->wait(watch); }))
    return fail("the session is ending");
  return std::unique_ptr<annLayer>(std::move(layer));
}

macAnn::~macAnn() { close(); }

void macAnn::apply(const annCmd& cmd) {
  std::string line = json::encode(cmd);
  line += '\n';
  std::lock_guard lock(mu_);
  if (!in_) return;
  if (writeLine(in_.get(), line) == wrote::broken) in_.reset();  // later commands go nowhere
}

void macAnn::close() {
  {
    std::lock_guard lock(mu_);
    in_.reset();
  }
  stop_.cancel();
  waiting_.reset();  // joins the wait, which has killed and reaped the overlay
}

annOpener openAnnLayer(const Context& parent, std::function<ProcessSpec(const std::vector<std::string>& args)> uiCommand) {
  return [parent, uiCommand = std::move(uiCommand)](const annBox& a) {
    return macAnn::open(parent, uiCommand({"overlay", std::to_string(a.x), std::to_string(a.y), std::to_string(a.w),
                                           std::to_string(a.h)}));
  };
}

// ---- annSession ----

annSession::annSession(std::function<std::optional<annBox>()> area, annOpener open)
    : area_(std::move(area)), open_(std::move(open)) {}

annSession::~annSession() { end(); }

void annSession::handle(std::string_view message) {
  annCmd cmd;
  if (json::decode(message, cmd)) return;
  std::lock_guard lock(mu_);
  if (cmd.op == "off") {
    if (layer_) layer_->close();
    layer_.reset();
    return;
  }
  std::optional<annBox> area = area_ ? area_() : std::nullopt;
  if (!area || area->w <= 0 || area->h <= 0) return;
  if (layer_ && !(at_ == *area)) {
    // The shared display changed: its drawing goes with it.
    layer_->close();
    layer_.reset();
  }
  if (!layer_) {
    if (needsNoLayer(cmd)) return;
    auto opened = open_ ? open_(*area) : fail("no drawing layer here");
    if (!opened) {
      logf("remote: drawing layer: {}", opened.error());
      return;
    }
    layer_ = std::move(*opened);
    at_ = *area;
  }
  layer_->apply(cmd);
}

void annSession::end() {
  std::lock_guard lock(mu_);
  if (layer_) layer_->close();
  layer_.reset();
}

}  // namespace vlm
