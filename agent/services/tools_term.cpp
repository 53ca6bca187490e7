// The remote tools' terminals: a shell with its input and output on pipes, or on a
// pseudo-terminal of the viewer's size when it asks for one; its input written in the order it came
// by one writer task per terminal, its output sent as "term" messages by one reader task.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "agent/lib/fd.h"
#include "agent/lib/os.h"
#include "agent/lib/process.h"
#include "agent/services/tools.h"

namespace vlm {

namespace {

struct termOutput {
  std::string type = "term";
  std::uint32_t sid = 0;
  std::string data;
};
constexpr auto jsonFields(const termOutput*) {
  return std::tuple{json::field("type", &termOutput::type), json::field("sid", &termOutput::sid),
                    json::field("data", &termOutput::data)};
}

struct termClosed {
  std::string type = "term";
  std::uint32_t sid = 0;
  bool closed = true;
};
constexpr auto jsonFields(const termClosed*) {
  return std::tuple{json::field("type", &termClosed::type), json::field("sid", &termClosed::sid),
                    json::field("closed", &termClosed::closed)};
}

// A pseudo-terminal: the side the session keeps and the device the shell opens.
struct ptyPair {
  Fd master;
  std::string device;
};

// The size the viewer asks for, kept to what a terminal can be.
winsize sizeOf(std::int64_t cols, std::int64_t rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(std::clamp<std::int64_t>(cols > 0 ? cols : 80, 1, termSideMax));
  ws.ws_row = static_cast<unsigned short>(std::clamp<std::int64_t>(rows > 0 ? rows : 24, 1, termSideMax));
  return ws;
}

Result<ptyPair> openPty(std::int64_t cols, std::int64_t rows) {
  ptyPair p;
  p.master.reset(::posix_openpt(O_RDWR | O_NOCTTY));
  if (!p.master) return fail(Error(os::errorText(errno)));
  ::fcntl(p.master.get(), F_SETFD, FD_CLOEXEC);
  if (::grantpt(p.master.get()) != 0 || ::unlockpt(p.master.get()) != 0) return fail(Error(os::errorText(errno)));
  {
    // ptsname's answer lives in one buffer for the whole process.
    static std::mutex nameMu;
    std::lock_guard lock(nameMu);
    const char* name = ::ptsname(p.master.get());
    if (!name) return fail(Error(os::errorText(errno)));
    p.device = name;
  }
  winsize ws = sizeOf(cols, rows);
  ::ioctl(p.master.get(), TIOCSWINSZ, &ws);
  return p;
}

// The session's environment for a program on a terminal, which it then knows how to draw on.
std::vector<std::string> terminalEnvironment() {
  std::vector<std::string> env = environment([](std::string_view name) { return name == "TERM"; });
  env.push_back("TERM=xterm-256color");
  return env;
}

}  // namespace

// One terminal: its shell and the write end of the shell's input, with the "term.in" requests
// waiting for their turn to be written. On a pseudo-terminal `in` and `out` are both its side.
struct toolTerm {
  Process shell;
  Fd in;
  Fd pty;       // the pseudo-terminal's side, for its output and its size; invalid on pipes
  int out = -1;  // where the shell's output is read
  os::Waker stopped;  // readable once stop() ran: wakes the output reader and a blocked writer

  std::mutex mu;  // guards the fields below
  bool stopping = false;
  bool reaped = false;
  std::deque<toolReq> pending;
  std::size_t pendingBytes = 0;  // of the data in `pending`
  bool writing = false;

  explicit toolTerm(Process p) : shell(std::move(p)) {}

  // Kills the shell (with its group, so that background jobs holding the pipes go too) and wakes
  // whoever waits on the terminal.
  void stop() {
    std::lock_guard lock(mu);
    if (stopping) return;
    stopping = true;
    stopped.wake();
    if (!reaped) (void)shell.kill(SIGKILL);
  }
};

// The terminals of one server and the way out for their output, shared with their tasks.
struct toolTerms {
  serviceOut out;
  std::mutex mu;  // guards the two fields below
  std::map<std::uint32_t, std::shared_ptr<toolTerm>> open;
  std::uint32_t nextSID = 0;

  std::shared_ptr<toolTerm> find(std::uint32_t sid) {
    std::lock_guard lock(mu);
    auto it = open.find(sid);
    return it == open.end() ? nullptr : it->second;
  }
  std::shared_ptr<toolTerm> take(std::uint32_t sid) {
    std::lock_guard lock(mu);
    auto it = open.find(sid);
    if (it == open.end()) return nullptr;
    auto t = std::move(it->second);
    open.erase(it);
    return t;
  }
  void send(const Context& ctx, std::string text) {
    // A failed send is dropped: the session notices a broken relay by itself.
    (void)out.reply(ctx, std::move(text));
  }
};

std::shared_ptr<toolTerms> makeToolTerms(serviceOut out) {
  auto t = std::make_shared<toolTerms>();
  t->out = std::move(out);
  return t;
}

void toolServer::close() {
  closeAll();
  (void)termTasks_.stop(std::chrono::seconds(5));
}

void toolServer::closeAll() {
  std::map<std::uint32_t, std::shared_ptr<toolTerm>> terms;
  {
    std::lock_guard lock(terms_->mu);
    terms.swap(terms_->open);
  }
  for (auto& [sid, t] : terms) t->stop();
}

Result<std::string> toolServer::termResize(const toolReq& req) {
  // A pipe shell has no size; a terminal takes the new one and tells its programs.
  if (auto t = terms_->find(req.sid); t && t->pty) {
    winsize ws = sizeOf(req.cols, req.rows);
    ::ioctl(t->pty.get(), TIOCSWINSZ, &ws);
  }
  return std::string("null");
}

Result<std::string> toolServer::termClose(std::uint32_t sid) {
  if (auto t = terms_->take(sid)) t->stop();
  return std::string("null");
}

Result<std::string> toolServer::termOpen(const toolReq& req) {
  std::uint32_t sid;
  {
    std::lock_guard lock(terms_->mu);
    if (terms_->open.size() >= maxTerms) return fail("four terminals are open already: close one first");
    sid = ++terms_->nextSID;
  }
  ProcessSpec spec;
  spec.program = parts_.shell;
  spec.args = parts_.shellArgs;
  std::optional<ptyPair> pty;
  if (req.pty) {
    // A real terminal of the viewer's size, so that full-screen programs and job control work.
    auto made = openPty(req.cols, req.rows);
    if (!made) return fail(errorf("the terminal could not be started: {}", made.error()));
    pty = std::move(*made);
    spec.terminal = pty->device;
    spec.env = terminalEnvironment();
  } else {
    spec.in = Stdio::pipe;
    spec.out = Stdio::pipe;
    spec.mergeErr = true;
    spec.newGroup = true;
  }
  auto p = Process::start(spec);
  if (!p) return fail(errorf("the terminal could not be started: {}", p.error()));
  auto waker = os::Waker::make();
  if (!waker) return fail(waker.error());
  auto term = std::make_shared<toolTerm>(std::move(*p));
  if (pty) {
    term->in.reset(::fcntl(pty->master.get(), F_DUPFD_CLOEXEC, 0));
    if (!term->in) {
      term->stop();
      return fail(errorf("the terminal could not be started: {}", os::errorText(errno)));
    }
    term->pty = std::move(pty->master);
    term->out = term->pty.get();
  } else {
    term->in = std::move(term->shell.stdinPipe());
    term->out = term->shell.stdoutPipe().get();
  }
  term->stopped = std::move(*waker);
  // A full pipe must not hold up the writer beyond a stop.
  ::fcntl(term->in.get(), F_SETFL, ::fcntl(term->in.get(), F_GETFL) | O_NONBLOCK);
  {
    std::lock_guard lock(terms_->mu);
    // A fifth shell may have been started meanwhile by a request that passed the check together
    // with this one; the count holds either way.
    if (terms_->open.size() >= maxTerms) {
      term->stop();
      return fail("four terminals are open already: close one first");
    }
    terms_->open[sid] = term;
  }
  if (!termTasks_.start(fmt::format("term {}", sid),
                        [terms = terms_, sid, term](const Context& ctx) { readOutput(ctx, terms, sid, term); }))
    term->stop();
  // "pty" tells the viewer that the terminal edits its own lines; a pipe shell leaves that to it.
  json::Writer w;
  w.beginObject().key("sid").value(static_cast<std::uint64_t>(sid));
  if (term->pty) w.key("pty").value(true);
  w.endObject();
  return w.take();
}

void toolServer::termIn(toolReq req) {
  std::shared_ptr<toolTerm> term = terms_->find(req.sid);
  if (!term) return answerLater(req.id, fail("that terminal has closed"));
  if (req.data.size() > maxTermInput) return answerLater(req.id, fail("too much at once"));
  // Queued here, on the caller's task, so that one writer per terminal keeps the order. A shell that
  // stops reading holds at most so much of what is typed for it.
  bool startWriter = false, full = false;
  std::uint32_t id = req.id;
  {
    std::lock_guard lock(term->mu);
    full = term->pendingBytes + req.data.size() > maxTermPending;
    if (!full) {
      term->pendingBytes += req.data.size();
      term->pending.push_back(std::move(req));
      startWriter = !term->writing;
      term->writing = true;
    }
  }
  if (full) return answerLater(id, fail("too much at once"));
  if (startWriter &&
      !termTasks_.start("term.in", [terms = terms_, term](const Context& ctx) { drainInput(ctx, terms, term); })) {
    std::lock_guard lock(term->mu);
    term->pending.clear();
    term->pendingBytes = 0;
    term->writing = false;
  }
}

void toolServer::drainInput(const Context& ctx, const std::shared_ptr<toolTerms>& terms,
                            const std::shared_ptr<toolTerm>& term) {
  // A shell that is gone makes a write fail with EPIPE; the signal that comes with it stays
  // pending on this thread and goes with it.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  for (;;) {
    toolReq req;
    bool stopping;
    {
      std::lock_guard lock(term->mu);
      if (term->pending.empty()) {
        term->writing = false;
        return;
      }
      req = std::move(term->pending.front());
      term->pending.pop_front();
      term->pendingBytes -= req.data.size();
      stopping = term->stopping;
    }
    Error err;
    if (stopping) err = Error("that terminal has closed");
    std::string_view rest = req.data;
    while (!err && !rest.empty()) {
      ssize_t n = ::write(term->in.get(), rest.data(), rest.size());
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        err = Error(os::errorText(errno));
        break;
      }
      pollfd fds[2] = {{term->in.get(), POLLOUT, 0}, {term->stopped.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) err = Error(os::errorText(errno));
      else if (fds[1].revents & POLLIN) err = Error("that terminal has closed");
    }
    answerTool(ctx, terms->out, req.id, err ? Result<std::string>(fail(err)) : Result<std::string>(std::string("null")));
  }
}

void toolServer::readOutput(const Context& ctx, const std::shared_ptr<toolTerms>& terms, std::uint32_t sid,
                            const std::shared_ptr<toolTerm>& term) {
  // The session's end stops the shell, which ends this task.
  OnDone onEnd = ctx.onDone([term] { term->stop(); });
  int out = term->out;
  std::string buf(2 * termPiece, '\0');
  for (;;) {
    pollfd fds[2] = {{out, POLLIN, 0}, {term->stopped.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) break;
    if (!fds[0].revents) continue;
    ssize_t n = ::read(out, buf.data(), termPiece);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // a terminal whose shell has gone answers EIO
    terms->send(ctx, json::encode(termOutput{"term", sid, replaceInvalidUtf8(std::string_view(buf.data(), std::size_t(n)))}));
  }
  // The output has ended or the terminal was stopped: wait for the shell, kill it when it lingers
  // with its output closed and the terminal is stopped meanwhile.
  for (;;) {
    pollfd fds[2] = {{term->shell.endFd(), POLLIN, 0}, {term->stopped.fd(), POLLIN, 0}};
    bool stopping;
    {
      std::lock_guard lock(term->mu);
      stopping = term->stopping;
    }
    int r = ::poll(fds, stopping ? 1 : 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) break;
  }
  {
    std::lock_guard lock(term->mu);
    (void)term->shell.wait();
    term->reaped = true;
  }
  {
    std::lock_guard lock(terms->mu);
    if (auto it = terms->open.find(sid); it != terms->open.end() && it->second == term) terms->open.erase(it);
  }
  terms->send(ctx, json::encode(termClosed{"term", sid, true}));
}

}  // namespace vlm
