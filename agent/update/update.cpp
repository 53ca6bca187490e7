#include "agent/update/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "agent/base/log.h"
#include "agent/lib/crypto.h"
#include "agent/lib/fd.h"
#include "agent/lib/file.h"
#include "agent/lib/http.h"
#include "agent/lib/process.h"
#include "agent/lib/text.h"
#include "agent/update/update_sign.h"
#include "build_settings.h"

namespace vlm {

namespace {

constexpr mode_t folderMode = 0700;
constexpr mode_t downloadMode = 0700;
constexpr mode_t programMode = 0755;
constexpr mode_t logMode = 0600;
// What of update.log a failed installer's report carries.
constexpr std::size_t installerSaysAtMost = 300;
constexpr std::size_t shownDigits = 12;

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

std::int64_t versionPart(std::string_view part) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return n;
}

// The name as one segment of an address's path: everything but the unreserved characters is
// percent-encoded, so that no name can add a query, a fragment or another segment.
std::string pathSegment(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

bool sameDigest(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

Error prepareFolder(const std::string& folder) {
  if (Error e = prepareDataDir()) return e;
  if (::mkdir(folder.c_str(), folderMode) != 0 && errno != EEXIST) return sysError("mkdir", folder, errno);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return sysError("stat", folder, errno);
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("mkdir {}: not a directory", folder));
  return {};
}

// The last line the installer wrote, as far as it fits into a report.
std::string lastLine(const std::string& path) {
  auto text = readFile(path);
  if (!text) return {};
  std::string_view rest = trimSpace(*text);
  if (auto nl = rest.rfind('\n'); nl != std::string_view::npos) rest = trimSpace(rest.substr(nl + 1));
  return escapeControls(rest.substr(0, installerSaysAtMost));
}

}  // namespace

bool newer(std::string_view a, std::string_view b) {
  std::vector<std::string_view> pa = split(trimSpace(a), '.'), pb = split(trimSpace(b), '.');
  for (std::size_t i = 0; i < 3; ++i) {
    std::int64_t x = i < pa.size() ? versionPart(pa[i]) : 0;
    std::int64_t y = i < pb.size() ? versionPart(pb[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

bool canSelfUpdate() {
  const char* name = std::getenv("XPC_SERVICE_NAME");
  return name && std::string_view(name) == "com.vellmor.agent" && ::geteuid() == 0;
}

progress::progress(Clock& clock, std::int64_t total, ProgressReport report)
    : clock_(clock), total_(total), last_(clock.now()), report_(std::move(report)) {}

void progress::write(std::size_t bytes) {
  done_ += static_cast<std::int64_t>(bytes);
  Clock::time_point now = clock_.now();
  if (now - last_ <= updateLimits::progressEvery && done_ < total_) return;
  last_ = now;
  if (report_) report_(total_ > 0 ? done_ * 100 / total_ : 0);
}

Result<std::string> fetchSigned(const Context& ctx, const Config& config, const updateInfo& info,
                                std::string_view localName, const ProgressReport& report) {
  if (Error e = checkDescription(info)) return fail(e);
  if (Error e = checkUpdateSignature(info)) return fail(e);
  std::string folder = dataPath("update");
  if (Error e = prepareFolder(folder)) return fail(e);
  std::string target = folder + "/" + std::string(localName);

  Fd out;
  Error writeErr;
  Sha256 hash;
  std::int64_t bytes = 0;
  std::optional<progress> counter;
  if (report) counter.emplace(ctx.clock(), info.size, report);

  HttpRequest req;
  req.url = config.server + "/api/agent/update/" + pathSegment(info.file);
  req.headers = {{"Authorization", "Bearer " + config.token}, {"User-Agent", "VellmorAgent/" VELLMOR_VERSION}};
  // One byte more than announced is enough to tell that the answer is too long.
  req.maxBody = static_cast<std::size_t>(info.size) + 1;
  // The target is made only for a 200 answer: an error page never touches it.
  req.onStatus = [&](int status) {
    if (status != 200) return false;
    out = Fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, downloadMode));
    if (!out) writeErr = sysError("open", target, errno);
    // A file left from an earlier attempt keeps its own mode through O_CREAT.
    else if (::fchmod(out.get(), downloadMode) != 0) writeErr = sysError("chmod", target, errno);
    return !writeErr;
  };
  req.onBody = [&](std::string_view piece) {
    if (Error e = writeAll(out.get(), piece)) {
      writeErr = errorf("write {}: {}", target, e);
      return false;
    }
    hash.update(piece);
    bytes += static_cast<std::int64_t>(piece.size());
    if (counter) counter->write(piece.size());
    return true;
  };

  Result<HttpResponse> answer;
  {
    auto [limited, cancel] = withTimeout(ctx, updateLimits::downloadLimit);
    answer = httpSend(limited, req);
  }
  bool made = out.valid();
  if (made && ::close(out.release()) != 0 && !writeErr) writeErr = sysError("close", target, errno);
  auto dropped = [&](Error e) {
    if (made) ::unlink(target.c_str());
    return fail(std::move(e));
  };
  if (writeErr) return dropped(writeErr);
  if (!answer) return dropped(answer.error());
  if (answer->status != 200) return dropped(errorf("the server answered {}", answer->statusLine));
  std::string digest = hash.hexDigest();
  if (bytes == info.size && sameDigest(digest, info.sha256)) return target;
  return dropped(errorf("the download does not match what the server described ({} bytes, {})", bytes,
                        digest.substr(0, shownDigits)));
}

Error applyUpdate(const std::string& path, TaskGroup& reaper, std::function<void(const std::string&)> failed) {
  if (::chmod(path.c_str(), programMode) != 0) return sysError("chmod", path, errno);
  std::string logPath = dataPath("update.log");
  // Without its log the installer still runs; its output is then lost.
  Fd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, logMode));
  if (log) (void)::fchmod(log.get(), logMode);

  ProcessSpec spec;
  spec.program = path;
  spec.args = {"install"};
  spec.dir = std::filesystem::path(path).parent_path().string();
  // It must outlive this service, which its own install restarts.
  spec.newSession = true;
  spec.in = Stdio::null;
  if (log) {
    spec.outFile = log.get();
  } else {
    spec.out = Stdio::null;
    spec.err = Stdio::null;
  }
  auto child = Process::start(spec);
  if (!child) return child.error();
  auto owned = std::make_shared<Process>(std::move(*child));
  // Reaped here so that an installer that fails leaves no zombie behind and is told; on success it
  // restarts the daemon, which ends this service first, and the wait leaves it running.
  bool watched = reaper.start("update installer", [owned, logPath, failed = std::move(failed)](const Context& c) {
    auto status = owned->waitOrLeave(c);
    if (!status) {
      owned->release();
      return;
    }
    if (status->success() || !failed) return;
    std::string says = lastLine(logPath);
    failed(says.empty() ? fmt::format("the installer ended with {}", status->describe())
                        : fmt::format("the installer ended with {}: {}", status->describe(), says));
  });
  if (!watched) owned->release();
  return {};
}

Updater::Updater(const Context& owner, UpdateParts parts) : parts_(std::move(parts)), tasks_(owner) {}

void Updater::updateSay(std::string stage, std::string version, std::int64_t percent, std::string error) {
  if (!parts_.say) return;
  (void)parts_.say(UpdateStatus{"update_status", std::move(stage), std::move(version), percent, std::move(error)});
}

void Updater::clearLastUpdateCheck() {
  std::lock_guard lock(mu_);
  next_.reset();
}

void Updater::maybeUpdate(const Context& ctx, const Config& config, const std::optional<updateInfo>& announced) {
  using namespace updateLimits;
  if (!announced || announced->version.empty() || !newer(announced->version, VELLMOR_VERSION)) return;
  if (!(parts_.canSelfUpdate ? parts_.canSelfUpdate() : canSelfUpdate())) return;
  const updateInfo& info = *announced;
  const std::string& version = info.version;
  Clock::time_point now = ctx.clock().now();
  {
    std::lock_guard lock(mu_);
    if (next_ && now < *next_) return;
  }
  if (parts_.runningHelpers && parts_.runningHelpers() > 0) {
    updateSay("waiting", version, 0, sessionOpenText);
    return;
  }
  {
    std::lock_guard lock(mu_);
    int attempts = ++attempts_[version];
    next_ = now + (attempts < attemptsBeforeLongWait ? retryWait : longRetryWait);
  }

  logf("update: agent {} is available (this is {}), downloading", version, VELLMOR_VERSION);
  updateSay("downloading", version, 0, "");
  // Reports go out on tasks of their own; once the download is over, a late one says nothing.
  auto downloading = std::make_shared<std::atomic<bool>>(true);
  ProgressReport report = [this, version, downloading](std::int64_t percent) {
    tasks_.start("update progress", [this, version, downloading, percent](const Context&) {
      if (*downloading) updateSay("downloading", version, percent, "");
    });
  };
  auto path = fetchSigned(ctx, config, info, agentDownload, report);
  *downloading = false;
  if (!path) {
    logf("update: not installed: {}", path.error());
    updateSay("failed", version, 0, path.error().message());
    return;
  }
  updateSay("installing", version, 100, "");
  Error err;
  if (parts_.applyUpdate) {
    err = parts_.applyUpdate(*path);
  } else {
    err = applyUpdate(*path, tasks_, [this, version](const std::string& why) {
      logf("update: agent {} was not installed: {}", version, why);
      updateSay("failed", version, 100, why);
    });
  }
  if (err) {
    logf("update: could not start the installer: {}", err);
    updateSay("failed", version, 0, err.message());
    return;
  }
  logf("update: installing agent {}; this service restarts in a moment", version);
}

}  // namespace vlm
