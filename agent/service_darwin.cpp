/*
 * Runs command-line tools as child processes and works out the daemon's state from what launchctl
 * prints; launchctl calls go through the runner held in one process-wide object, so replacing it
 * redirects them.
 */
#include "agent/service_darwin.h"

#include <sys/stat.h>

#include "agent/lib/text.h"

namespace vlm {

ServiceSystem& serviceSystem() {
  static ServiceSystem system{.runTool = runCombined};
  return system;
}

RunResult runCombined(const std::string& program, const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.mergeErr = true;
  auto proc = Process::start(spec);
  if (!proc) return {{}, proc.error()};
  std::string out;
  char buf[4096];
  for (;;) {
    // Read to the end before wait(): a child that fills the pipe would block in its write while
    // this side waits for its exit.
    ssize_t n = ::read(proc->stdoutPipe().get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  auto status = proc->wait();
  if (!status) return {std::move(out), status.error()};
  return {std::move(out), exitError(*status)};
}

RunResult launchctl(const std::vector<std::string>& args) {
  ServiceSystem& sys = serviceSystem();
  RunResult r = sys.runTool(sys.launchctlProgram, args);
  r.out = std::string(trimSpace(r.out));
  return r;
}

std::string serviceState() {
  RunResult r = launchctl({"print", daemonTarget});
  if (r.err) {
    struct stat st;
    return ::stat(serviceSystem().plistPath.c_str(), &st) == 0 ? "installed, not running" : "not installed";
  }
  for (std::string_view line : split(r.out, '\n')) {
    std::string_view t = trimSpace(line);
    // The prefix is 8 characters long, so "state = running" gives "running". The first such line
    // wins.
    if (t.starts_with("state = ")) return std::string(t.substr(8));
  }
  return "installed";
}

}  // namespace vlm
