/*
 * Fetches files that commands name into the data directory, checks them, and reports the outcome
 * as events. Each command goes through lockedIntake, which starts runFileJob on its own task under
 * filesLock. The job sends "started", calls fetchAndRun and sends the result. Here that result
 * carries an error even after a good download, because nothing is run.
 */
#include "agent/jobs/files_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/base/log.h"
#include "agent/inventory/collect.h"
#include "agent/jobs/events.h"
#include "agent/jobs/intake.h"
#include "agent/lib/crypto.h"
#include "agent/lib/fd.h"
#include "agent/lib/file.h"
#include "agent/lib/http.h"
#include "agent/lib/os.h"
#include "agent/lib/text.h"
#include "build_settings.h"

namespace vlm {

namespace {

const char* const notApproved = "the downloaded file is not the approved one (size or SHA-256 differ); it was not run";

using os::errorText;

// Creates `path` and its missing parents with mode 0700.
Error mkdirAll(const std::string& path) {
  // Makes a folder for each prefix that ends at a slash, then for the whole path: "/a/b" gives
  // "/a", then "/a/b". Starting at 1 skips the leading slash. EEXIST is accepted because the upper
  // folders usually exist already.
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errorf("mkdir {}: {}", part, errorText(errno));
  }
  // EEXIST is also what mkdir returns when a plain file has that name, so the last part is checked
  // to be a folder.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return errorf("mkdir {}: not a directory", path);
  return {};
}

std::string filesDir() { return dataPath("files"); }

const LockedKind<FileCommand> filesKind{.word = "file run",
                                        .idField = "run_id",
                                        .id = &FileCommand::run_id,
                                        .seenPrefix = "file:",
                                        .verify = verifyFile,
                                        .events = EventKind::file,
                                        .lock = filesLock,
                                        .busy = filesBusy};

// The result is kept under the command's key, so lockedIntake can resend it when the server offers
// the command again. The lock is released only after that, and until then another file command is
// refused as busy.
void runFileJob(const Context& ctx, const Config& config, const FileCommand& c, LockHold& hold) {
  filesKind.send(ctx, config, filesKind.event(c, "started"));
  AppResult result = fetchAndRun(ctx, config, c);
  if (result.output.size() > fileOutputTail) result.output = result.output.substr(result.output.size() - fileOutputTail);
  changeFlags().appsChanged = true;
  logf("file {} for run {} finished: exit {} {}", c.name, c.run_id, result.exit_code, result.error);
  filesKind.send(ctx, config,
                 filesKind.event(c, "result").setRecord("result", result).keep(filesKind.key(c), c.expires_at_utc));
  hold.release();
}

}  // namespace

std::string fileRunPath(const FileCommand& c) {
  std::string_view name = c.name;
  std::size_t slash = name.rfind('/');
  std::size_t dot = name.rfind('.');
  std::string ext;
  // A dot counts only after the last slash: "Setup.EXE" gives ".exe", while "v1.2/setup" gives no
  // extension. The rest of the name is not used in the local path.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) ext = toLower(name.substr(dot));
  return filesDir() + "/" + c.run_id + ext;
}

// Size and digest are taken from the chunks as they are written, so the file is not read back.
// O_TRUNC empties a leftover copy, and O_NOFOLLOW makes the open fail if the last part of the path
// is a symbolic link.
Error download(const Context& ctx, const Config& config, const FileCommand& c, const std::string& path) {
  // The file is opened before the request so that a failed write is known before anything is
  // fetched; every failure below deletes it.
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) return errorf("open {}: {}", path, errorText(errno));
  auto failed = [&](Error e) {
    file.reset();
    ::unlink(path.c_str());
    return e;
  };

  Sha256 digest;
  std::uint64_t copied = 0;
  // Carries a write failure out of the body callback, which can only return false. It is looked at
  // before the HTTP result, so a full disk is reported as a write error and not as a network one.
  Error writeErr;
  HttpRequest req;
  req.method = "GET";
  req.url = config.server + "/api/agent/files/run/" + c.run_id;
  req.headers = {{"Authorization", "Bearer " + config.token}, {"User-Agent", "VellmorAgent/" VELLMOR_VERSION}};
  // One byte more than approved is enough to tell that the file is too long.
  req.maxBody = static_cast<std::size_t>(c.size) + 1;
  req.onBody = [&](std::string_view chunk) {
    if (Error e = writeAll(file.get(), chunk)) {
      writeErr = errorf("write {}: {}", path, e);
      return false;
    }
    digest.update(chunk);
    copied += chunk.size();
    return true;
  };

  auto [limited, cancel] = withTimeout(ctx, downloadLimit);
  auto res = httpSend(limited, req);
  if (writeErr) return failed(errorf("the download stopped: {}", writeErr));
  if (!res) {
    // Once part of the body has arrived, the failure is in the middle of the copy.
    if (copied > 0) return failed(errorf("the download stopped: {}", res.error()));
    return failed(errorf("the file could not be downloaded: {}", res.error()));
  }
  // Any body of an error reply that reached the file is deleted with it.
  if (res->status != 200) return failed(errorf("the file could not be downloaded: {}", res->statusLine));
  // Some file systems report a failed write only at close, so its result counts. The descriptor is
  // released first, which leaves nothing for failed() to close a second time.
  if (::close(file.release()) != 0) return failed(errorf("the download stopped: close {}: {}", path, errorText(errno)));
  // The digests are compared as text, so c.sha256 must use the same letter case as hexDigest().
  if (copied != static_cast<std::uint64_t>(c.size) || digest.hexDigest() != c.sha256) return failed(Error(notApproved));
  return {};
}

AppResult fetchAndRun(const Context& ctx, const Config& config, const FileCommand& c) {
  AppResult r;
  r.exit_code = -1;
  if (Error e = mkdirAll(filesDir())) {
    r.error = "no folder for the file: " + e.message();
    return r;
  }
  std::string path = fileRunPath(c);
  // When download fails it has already removed the copy; the unlink below then finds nothing, and
  // its result is ignored.
  if (Error e = download(ctx, config, c, path)) r.error = e.message();
  else r.error = "Running files is available on Windows only";
  ::unlink(path.c_str());
  return r;
}

void handleFiles(TaskGroup& jobs, const Config& config, std::vector<FileCommand> commands) {
  lockedIntake(jobs, config, std::move(commands), filesKind, runFileJob);
}

}  // namespace vlm
