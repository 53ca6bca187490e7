// Runs the built vellmor-agent as a child and collects what it printed and its exit status.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/lib/process.h"

namespace vlm::testing {

struct AgentRun {
  std::string out, err;
  int status = -1;
};

// Runs `program` (the built agent unless given) with `args`, feeding `input` on standard input,
// which then ends, unless `holdInput` keeps it open until the program has ended by itself.
// `env` entries ("NAME=value") are added to the test's environment.
inline AgentRun runAgent(const std::vector<std::string>& args, const std::string& input = "",
                         const std::vector<std::string>& env = {}, const std::string& program = VELLMOR_AGENT_PATH,
                         bool holdInput = false) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.in = Stdio::pipe;
  spec.out = Stdio::pipe;
  spec.err = Stdio::pipe;
  if (!env.empty()) {
    std::vector<std::string> all;
    for (char** e = environ; *e; ++e) all.emplace_back(*e);
    all.insert(all.end(), env.begin(), env.end());
    spec.env = all;
  }
  AgentRun r;
  auto proc = Process::start(spec);
  if (!proc) {
    r.err = proc.error().message();
    return r;
  }
  if (!input.empty()) (void)!::write(proc->stdinPipe().get(), input.data(), input.size());
  if (!holdInput) proc->stdinPipe().reset();
  pollfd fds[2] = {{proc->stdoutPipe().get(), POLLIN, 0}, {proc->stderrPipe().get(), POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0 && ::poll(fds, 2, 20000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  auto status = proc->wait();
  if (status) r.status = status->code;
  return r;
}

}  // namespace vlm::testing
