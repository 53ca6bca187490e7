#include "agent/services/printing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <fstream>
#include <tuple>

#include <fmt/format.h>

#include "agent/base/log.h"
#include "agent/lib/chan.h"
#include "agent/lib/json.h"
#include "agent/lib/text.h"

namespace vlm {

namespace {

namespace fs = std::filesystem;

constexpr const char* folderFailed = "the printer's folder could not be made";
constexpr const char* menuFailed = "the print dialog's PDF menu could not be changed";

struct printAnswer {
  std::string type = "print";
  bool on = false;
  std::string printer;
  std::string err;
};
constexpr auto jsonFields(const printAnswer*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("type", &printAnswer::type), field("on", &printAnswer::on),
                    field("printer", &printAnswer::printer, omitEmpty), field("err", &printAnswer::err, omitEmpty)};
}

struct printJobMsg {
  std::string type = "print_job";
  std::string path;
  std::string name;
  std::int64_t size = 0;
};
constexpr auto jsonFields(const printJobMsg*) {
  using json::field;
  return std::tuple{field("type", &printJobMsg::type), field("path", &printJobMsg::path),
                    field("name", &printJobMsg::name), field("size", &printJobMsg::size)};
}

bool endsWithPdf(std::string_view name) { return name.size() >= 4 && toLower(name.substr(name.size() - 4)) == ".pdf"; }

// `s` in single quotes for the shell.
std::string shellQuoted(std::string_view s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// What a title may show: UTF-8 characters that are not control characters; path separators
// become "_".
std::string safeText(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t n = decodeUtf8(s, i, cp);
    if (n == 0) {
      i++;
      continue;
    }
    bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029;
    if (cp == '/' || cp == '\\') out += '_';
    else if (!control) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// The first `limit` bytes of UTF-8 text `s`, never cutting a character.
std::string_view firstBytes(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  return s.substr(0, end);
}

}  // namespace

std::string printTitle(std::string_view fileName, int n) {
  std::string_view rest = fileName;
  std::size_t slash = rest.rfind('/');
  std::size_t dot = rest.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) rest = rest.substr(0, dot);
  // What the entry script added: "." and its process id.
  if (std::size_t last = rest.rfind('.'); last != std::string_view::npos && last > 0) rest = rest.substr(0, last);
  std::string clean = safeText(rest);
  std::string_view title = trimSpace(clean);
  if (title.empty()) return fmt::format("Printed document {}.pdf", n);
  return std::string(firstBytes(title, printLimits::titleBytes)) + ".pdf";
}

std::string printEntryScript(const std::string& spool) {
  // The copy is written with noclobber: in a folder anyone may write to, a name laid there in
  // advance (a link to one of the person's files) is never written through.
  return "#!/bin/sh\n"
         "# Send to Vellmor technician: the print system runs this with the document's title first and\n"
         "# the path of the PDF it made third. The PDF goes to the session's spool folder as\n"
         "# \"<title>.<process id>.pdf\", in one rename once it is whole.\n"
         "D=" + shellQuoted(spool) + "\n"
         "T=$(printf '%s' \"$1\" | LC_ALL=C tr -cd '[:alnum:] ._()-' | LC_ALL=C cut -c 1-80)\n"
         "[ -n \"$T\" ] || T='Printed document'\n"
         "N=\".in.$$\"\n"
         "set -C\n"
         "cat -- \"$3\" > \"$D/$N\" && mv -f -- \"$D/$N\" \"$D/$T.$$.pdf\"\n";
}

std::shared_ptr<printSession> printSession::make(serviceOut out, std::shared_ptr<WorkerPool> workers, printPlaces places) {
  return std::shared_ptr<printSession>(new printSession(std::move(out), std::move(workers), std::move(places)));
}

serviceOut printSession::outputFor(std::shared_ptr<sessionOutput> out) {
  sendOpts text{.l = lane::control, .v = via::relay, .timeout = printLimits::answerWrite};
  return serviceOut(std::move(out), text, text);
}

printSession::printSession(serviceOut out, std::shared_ptr<WorkerPool> workers, printPlaces places)
    : out_(std::move(out)),
      workers_(workers),
      workCtx_(workers->context()),
      places_(std::move(places)),
      tasks_(workCtx_) {}

printSession::~printSession() { end(); }

void printSession::receive(const inputEvent& ev, std::string_view, msgFrom) {
  bool on = ev.v == 1;
  if (auto pool = workers_.lock())
    (void)pool->submit(workCtx_, "print switch", [self = shared_from_this(), on](const Context& ctx) { self->set(ctx, on); });
}

void printSession::answer(const Context& ctx, bool on, const std::string& printer, const std::string& err) {
  (void)out_.reply(ctx, json::encode(printAnswer{.on = on, .printer = printer, .err = err}));
}

void printSession::set(const Context& ctx, bool on) {
  std::lock_guard lock(mu_);
  if (on == on_) {
    answer(ctx, on_, printerName, "");
    return;
  }
  if (!on) {
    stopLocked();
    answer(ctx, false, "", "");
    return;
  }
  auto dir = printerAdd();
  if (!dir) {
    logf("remote: printer: {}", dir.error());
    answer(ctx, false, "", dir.error().message());
    return;
  }
  on_ = true;
  dir_ = *dir;
  auto [watching, cancel] = withCancel(ctx);
  cancel_ = std::move(cancel);
  // The watch holds the session weakly, so that a watch left running never keeps it alive.
  (void)tasks_.start("print watch", [weak = weak_from_this(), watching](const Context&) {
    if (auto self = weak.lock()) self->watch(watching);
  });
  answer(ctx, true, printerName, "");
}

Result<std::string> printSession::printerAdd() {
  std::error_code ec;
  fs::create_directories(places_.dir, ec);
  // Anyone may drop a file and pass through, nobody but the owner may list, and only a file's owner
  // may remove it.
  if (ec || ::chmod(places_.dir.c_str(), 01733) != 0) return fail(folderFailed);
  fs::create_directories(places_.menuDir, ec);
  if (ec || ::chmod(places_.menuDir.c_str(), 0755) != 0) return fail(menuFailed);
  // Written beside the entry and renamed over it, so the print dialog never finds half a script.
  std::string temp = places_.entry + ".new";
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    f << printEntryScript(places_.dir);
    if (!f.flush()) {
      fs::remove(temp, ec);
      return fail(menuFailed);
    }
  }
  if (::chmod(temp.c_str(), 0755) != 0 || ::rename(temp.c_str(), places_.entry.c_str()) != 0) {
    fs::remove(temp, ec);
    return fail(menuFailed);
  }
  return places_.dir;
}

void printSession::watch(const Context& ctx) {
  while (!sleepFor(ctx, printLimits::lookEvery)) {
    for (const printJob& j : look())
      (void)out_.reply(ctx, json::encode(printJobMsg{.path = j.path, .name = j.name, .size = j.size}));
  }
}

std::vector<printJob> printSession::look() {
  std::lock_guard lock(mu_);
  std::vector<printJob> jobs;
  if (!on_) return jobs;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return jobs;
  std::sort(names.begin(), names.end());
  std::set<std::string> seen;
  for (const std::string& name : names) {
    if (name.starts_with("job-") || name.starts_with(".") || !endsWithPdf(name)) continue;
    std::string path = dir_ + "/" + name;
    // Plain files only: folders, and links anyone could lay here, are never taken.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    seen.insert(name);
    if (st.st_size == 0) continue;
    auto was = pending_.find(name);
    if (was == pending_.end() || was->second != st.st_size) {
      pending_[name] = st.st_size;
      continue;
    }
    n_++;
    std::string job = dir_ + "/" + fmt::format("job-{:03d}.pdf", n_);
    if (::rename(path.c_str(), job.c_str()) != 0) {
      n_--;  // tried again at the next look
      continue;
    }
    pending_.erase(was);
    jobs.push_back({job, printTitle(name, n_), static_cast<std::int64_t>(st.st_size)});
  }
  // What has gone since is forgotten.
  for (auto it = pending_.begin(); it != pending_.end();) it = seen.contains(it->first) ? std::next(it) : pending_.erase(it);
  return jobs;
}

void printSession::stopLocked() {
  if (!on_) return;
  cancel_.cancel();
  std::error_code ec;
  fs::remove(places_.entry, ec);
  // Files and links are removed; a folder only when it is empty: the spool is open to everyone, so
  // nothing in it is walked into.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string path = it->path().string();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) (void)::rmdir(path.c_str());
    else (void)::unlink(path.c_str());
  }
  pending_.clear();
  on_ = false;
}

void printSession::end() {
  {
    std::lock_guard lock(mu_);
    stopLocked();
  }
  (void)tasks_.stop(printLimits::lookEvery * 4);
}

}  // namespace vlm
