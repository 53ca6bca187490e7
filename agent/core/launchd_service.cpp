#include "agent/core/launchd_service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "agent/base/client.h"
#include "agent/base/config.h"
#include "agent/base/log.h"
#include "agent/core/enroll.h"
#include "agent/core/roles.h"
#include "agent/inventory/collect.h"
#include "agent/lib/crypto.h"
#include "agent/lib/file.h"
#include "agent/lib/self.h"
#include "agent/lib/text.h"
#include "build_settings.h"

namespace vlm {

namespace {

using namespace std::chrono_literals;

// How long enrolment may take, and how long the service lives on after the server's uninstall
// order (the detached shell boots the daemon out after two of them).
constexpr auto enrollLimit = 45s;
constexpr auto remoteUninstallGrace = 5s;

constexpr mode_t installDirMode = 0755;
constexpr mode_t programMode = 0755;
constexpr mode_t plistMode = 0644;

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// What a failed launchctl call said: its output, or the run's error when it said nothing (as when
// there is no launchctl at all).
std::string toolSays(const RunResult& r) { return r.out.empty() ? r.err.message() : r.out; }

bool daemonLoaded(const ServiceSystem& sys) { return !launchctl(sys, {"print", daemonTarget}).err; }

std::string xmlEscaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

Error makeDir(const std::string& dir, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error(fmt::format("mkdir {}: {}", dir, ec.message()));
  if (::chmod(dir.c_str(), mode) != 0) return sysError("chmod", dir, errno);
  return {};
}

Error writeDefinition(const ServiceSystem& sys) {
  const std::string& path = sys.plistPath;
  // A Mac always has the folder; a machine without launchd gets it, so the definition can be written.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, plistMode);
  if (fd < 0) return errorf("could not write {}: {}", path, Error(std::strerror(errno)));
  Error err = writeAll(fd, plistText(sys));
  // An existing file keeps its mode through O_CREAT; launchd wants exactly this one.
  if (!err && ::fchmod(fd, plistMode) != 0) err = Error(std::strerror(errno));
  if (::close(fd) != 0 && !err) err = Error(std::strerror(errno));
  if (err) return errorf("could not write {}: {}", path, err);
  // launchd refuses a definition that is not root's.
  while (::chown(path.c_str(), 0, 0) != 0 && errno == EINTR) {
  }
  return {};
}

Error enrollThisMac(const ServiceSystem& sys, const std::string& server, const std::string& token) {
  std::cout << "Reading this Mac's details…" << std::endl;
  // One report and done: no background scan may outlive this command.
  CollectorParts parts;
  parts.refreshInBackground = false;
  collector c(std::move(parts));
  Report report = c.collect(sys.enrolSample);
  auto [ctx, cancel] = withTimeout(Context::background(), enrollLimit);
  auto config = enroll(ctx, server, token, report);
  if (!config) return errorf("enrollment failed: {}", config.error());
  if (Error err = saveConfig(*config)) return err;
  std::cout << "Enrolled as device " << config->device_id << std::endl;
  return {};
}

}  // namespace

ServiceSystem realServiceSystem() {
  return ServiceSystem{
      .runner = &systemRunner(),
      // Nobody waits for the shell: this process ends before it does.
      .startDetached = [](const std::string& program, const std::vector<std::string>& args) -> Error {
        auto pid = startInNewSession(program, args);
        return pid ? Error() : pid.error();
      },
      .endService = {},
      .dryRun = VELLMOR_DRY_RUN != 0};
}

Result<pid_t> startInNewSession(const std::string& program, const std::vector<std::string>& args) {
  // Not a Process: destroying one kills its child, and this child must outlive us.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  // Blocked and ignored signals would be inherited; the shell starts with none of ours.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(sysError("start", program, rc));
  return pid;
}

RunResult launchctl(const ServiceSystem& sys, const std::vector<std::string>& args) {
  RunResult r = sys.runner->runCombined(Context::background(), sys.launchctlProgram, args);
  r.out = std::string(trimSpace(r.out));
  return r;
}

std::string serviceState(const ServiceSystem& sys) {
  RunResult r = launchctl(sys, {"print", daemonTarget});
  if (r.err) {
    struct stat st;
    return ::stat(sys.plistPath.c_str(), &st) == 0 ? "installed, not running" : "not installed";
  }
  for (std::string_view line : split(r.out, '\n')) {
    std::string_view t = trimSpace(line);
    if (t.starts_with("state = ")) return std::string(t.substr(8));
  }
  return "installed";
}

std::string plistText(const ServiceSystem& sys) {
  std::string program = xmlEscaped(sys.installedProgram());
  std::string log = xmlEscaped(dataPath("launchd.log"));
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key><string>{}</string>\n"
      "\t<key>ProgramArguments</key><array><string>{}</string><string>run</string></array>\n"
      "\t<key>RunAtLoad</key><true/>\n"
      "\t<key>KeepAlive</key><true/>\n"
      "\t<key>ThrottleInterval</key><integer>10</integer>\n"
      "\t<key>ProcessType</key><string>Background</string>\n"
      "\t<key>StandardOutPath</key><string>{}</string>\n"
      "\t<key>StandardErrorPath</key><string>{}</string>\n"
      "</dict>\n"
      "</plist>\n",
      daemonLabel, program, log, log);
}

Error copyFile(const std::string& source, const std::string& destination) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysError("open", source, errno);
  std::string temp = destination + ".new";
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, programMode);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return sysError("open", temp, err);
  }
  Error err;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = sysError("read", source, errno);
      break;
    }
    if (n == 0) break;
    if (Error e = writeAll(out, {buf, static_cast<std::size_t>(n)})) {
      err = errorf("write {}: {}", temp, e);
      break;
    }
  }
  ::close(in);
  if (!err && ::fchmod(out, programMode) != 0) err = sysError("chmod", temp, errno);
  // The rename must not publish a program whose bytes are still only in the page cache.
  if (!err && ::fsync(out) != 0) err = sysError("sync", temp, errno);
  if (::close(out) != 0 && !err) err = sysError("close", temp, errno);
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  if (::rename(temp.c_str(), destination.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return sysError("rename", temp, e);
  }
  return {};
}

std::string codeHash(const std::string& code) {
  std::string normal = toUpper(trimSpace(code));
  if (normal.empty()) return {};
  return sha256Hex(VELLMOR_UNINSTALL_SALT + normal);
}

Error mayUninstallLocally(const Config* config, const std::string& code) {
  if (!config || !config->uninstall_locked || config->uninstall_code_hash.empty()) return {};
  std::string hash = codeHash(code);
  if (hash.empty())
    return Error(
        "this agent is protected. Removing it needs the client's uninstall code: vellmor-agent uninstall --code "
        "<code>. The code is in the Vellmor admin portal, under the client.");
  const std::string& want = config->uninstall_code_hash;
  if (hash.size() != want.size() || CRYPTO_memcmp(hash.data(), want.data(), hash.size()) != 0)
    return Error("that uninstall code is not correct");
  return {};
}

Error install(const ServiceSystem& sys, const std::string& server, const std::string& token) {
  if (::geteuid() != 0)
    return Error("run it with sudo (it asks for this Mac's password): sudo ./vellmor-agent install --token <token>");
  auto base = checkServer(server);
  if (!base) return base.error();

  std::string self = ownPath();
  if (self.empty()) return Error("cannot find executable path");
  char resolved[PATH_MAX];
  if (!::realpath(self.c_str(), resolved))
    return errorf("cannot find executable path: {}", Error(std::strerror(errno)));
  self = resolved;

  if (Error err = makeDir(sys.installDir, installDirMode)) return err;
  if (Error err = prepareDataDir()) return err;

  std::string program = sys.installedProgram();
  if (self != program) {
    if (Error err = copyFile(self, program)) return errorf("could not copy the program into {}: {}", sys.installDir, err);
    // A downloaded program carries the quarantine mark, and launchd would not start it.
    (void)sys.runner->runCombined(Context::background(), sys.xattrProgram, {"-d", "com.apple.quarantine", program});
  }

  if (!token.empty()) {
    if (Error err = enrollThisMac(sys, *base, token)) return err;
  } else if (!loadConfig()) {
    return Error("this Mac is not enrolled yet: add --token <enrollment token>");
  }

  if (Error err = writeDefinition(sys)) return err;

  if (daemonLoaded(sys)) {
    RunResult r = launchctl(sys, {"kickstart", "-k", daemonTarget});
    if (r.err) return Error::wrap(r.err, fmt::format("the agent was updated but did not restart: {}", toolSays(r)));
  } else {
    (void)launchctl(sys, {"enable", daemonTarget});
    RunResult r = launchctl(sys, {"bootstrap", "system", sys.plistPath});
    if (r.err) return Error::wrap(r.err, fmt::format("could not start the agent's daemon: {}", toolSays(r)));
  }
  std::cout << "Vellmor Agent is installed and running. It starts by itself whenever this Mac starts." << std::endl;
  return {};
}

Error uninstall(const ServiceSystem& sys) {
  if (::geteuid() != 0) return Error("run it with sudo: sudo vellmor-agent uninstall");
  if (daemonLoaded(sys)) (void)launchctl(sys, {"bootout", daemonTarget});
  ::unlink(sys.plistPath.c_str());
  ::unlink(sys.installedProgram().c_str());
  std::string data = dataDir();
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  if (ec) return Error(fmt::format("remove {}: {}", data, ec.message()));
  // Only when empty: other parts of the agent keep files here (the helper app), and those stay.
  ::rmdir(sys.installDir.c_str());
  std::cout << "Vellmor Agent is removed from this Mac." << std::endl;
  return {};
}

void remoteUninstall(const Context& ctx, const ServiceSystem& sys) {
  std::string shell = fmt::format("sleep 2; {} bootout {}", sys.launchctlProgram, daemonTarget);
  if (sys.dryRun) {
    logf("dry run: would remove {}, {} and {}, run /bin/sh -c \"{}\" and end the service", sys.plistPath,
         sys.installedProgram(), dataDir(), shell);
    return;
  }
  ::unlink(sys.plistPath.c_str());
  ::unlink(sys.installedProgram().c_str());
  std::error_code ec;
  std::filesystem::remove_all(dataDir(), ec);
  // launchd's bootout ends this very process, so it is left to a shell that outlives it.
  (void)sys.startDetached("/bin/sh", {"-c", shell});
  // A stop that comes first (launchd's own, from that shell) ends the service just the same.
  if (sleepFor(ctx, remoteUninstallGrace)) return;
  if (sys.endService) sys.endService();
}

}  // namespace vlm
