#include "agent/update/helperapp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent/base/log.h"
#include "agent/lib/fd.h"
#include "agent/lib/file.h"
#include "agent/lib/text.h"
#include "agent/update/update.h"
#include "build_settings.h"

namespace vlm {

namespace {

namespace fs = std::filesystem;

constexpr mode_t folderMode = 0755;
constexpr mode_t textMode = 0644;
constexpr mode_t programMode = 0755;
constexpr mode_t markMode = 0600;
constexpr const char* bundleName = "Vellmor Remote.app";

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// The mark's fields when it can be read and has at least the two.
std::optional<std::vector<std::string>> readMark() {
  auto text = readFile(helperAppMark());
  if (!text) return std::nullopt;
  std::vector<std::string> f;
  for (std::string_view word : fields(*text)) f.emplace_back(word);
  if (f.size() < 2) return std::nullopt;
  return f;
}

Error writeText(const std::string& path, std::string_view text, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return sysError("open", path, errno);
  if (Error e = writeAll(fd.get(), text)) return errorf("write {}: {}", path, e);
  if (::fchmod(fd.get(), mode) != 0) return sysError("chmod", path, errno);
  if (::close(fd.release()) != 0) return sysError("close", path, errno);
  return {};
}

// Copies the downloaded file into the bundle piece by piece.
Error copyProgram(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return sysError("open", from, errno);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, programMode));
  if (!out) return sysError("open", to, errno);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read", from, errno);
    if (n == 0) break;
    if (Error e = writeAll(out.get(), {buf, static_cast<std::size_t>(n)})) return errorf("write {}: {}", to, e);
  }
  if (::fchmod(out.get(), programMode) != 0) return sysError("chmod", to, errno);
  if (::close(out.release()) != 0) return sysError("close", to, errno);
  return {};
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

std::string helperAppExePath(const HelperAppPlaces& places) { return places.bundle() + "/Contents/MacOS/vellmor-agent"; }

std::string helperAppMark() { return dataPath("helper-app.txt"); }

std::string helperAppExe(const HelperAppPlaces& places) {
  auto mark = readMark();
  if (!mark || (*mark)[0] != VELLMOR_VERSION) return {};
  std::string exe = helperAppExePath(places);
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return {};
  return exe;
}

Error installHelperApp(const std::string& file, const HelperAppPlaces& places, const Context& ctx) {
  const std::string bundle = places.bundle();
  const std::string staging = bundle + ".new";
  const std::string old = bundle + ".old";
  removeTree(staging);
  for (const char* sub : {"/Contents/MacOS", "/Contents/_CodeSignature"}) {
    std::string dir = staging + sub;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error(fmt::format("mkdir {}: {}", dir, ec.message()));
    for (std::string d = dir; d.size() >= staging.size(); d = fs::path(d).parent_path().string()) {
      if (::chmod(d.c_str(), folderMode) != 0) return sysError("chmod", d, errno);
    }
  }
  if (Error e = writeText(staging + "/Contents/Info.plist", helperInfoPlist, textMode)) return e;
  if (Error e = writeText(staging + "/Contents/_CodeSignature/CodeResources", helperCodeResources, textMode)) return e;
  if (Error e = copyProgram(file, staging + "/Contents/MacOS/vellmor-agent")) return e;

  Runner& runner = places.runner ? *places.runner : systemRunner();
  RunResult check = runner.runCombined(ctx, places.codesignProgram, {"--verify", "--strict", staging});
  if (check.err) {
    removeTree(staging);
    std::string_view said = trimSpace(check.out);
    // A tool that could not run says nothing; its start error says why.
    return appErr(said.empty() ? std::string_view(check.err.message()) : said);
  }

  removeTree(old);
  if (exists(bundle) && ::rename(bundle.c_str(), old.c_str()) != 0) return sysError("rename", bundle, errno);
  if (::rename(staging.c_str(), bundle.c_str()) != 0) {
    Error err = sysError("rename", staging, errno);
    if (exists(old)) (void)::rename(old.c_str(), bundle.c_str());
    return err;
  }
  removeTree(old);
  return {};
}

void ensureHelperApp(const Context& ctx, const Config& config, const std::optional<updateInfo>& announced,
                     const HelperAppParts& parts) {
  int euid = parts.effectiveUID ? parts.effectiveUID() : static_cast<int>(::geteuid());
  if (euid != 0 || !announced || !announced->app) return;
  const updateInfo& app = *announced->app;
  if (app.version != VELLMOR_VERSION) return;
  if (parts.runningHelpers && parts.runningHelpers() > 0) return;
  if (auto mark = readMark();
      mark && (*mark)[0] == VELLMOR_VERSION && toLower((*mark)[1]) == toLower(app.sha256) &&
      exists(helperAppExePath(parts.places)))
    return;
  if (!app.file.ends_with("-app")) return;

  auto downloaded = fetchSigned(ctx, config, app, updateLimits::appDownload);
  if (!downloaded) {
    logf("screen-sharing app: not downloaded: {}", downloaded.error());
    return;
  }
  struct Removed {
    const std::string& path;
    ~Removed() { ::unlink(path.c_str()); }
  } removeDownload{*downloaded};
  if (Error e = installHelperApp(*downloaded, parts.places, ctx)) {
    logf("screen-sharing app: not put in place: {}", e);
    return;
  }
  (void)replaceFile(helperAppMark(), fmt::format("{} {}\n", VELLMOR_VERSION, toLower(app.sha256)), markMode);
  logf("screen-sharing app: {} {} in place", bundleName, app.version);
}

}  // namespace vlm
