#pragma once
// A sandbox that a benchmark starts: a child process on the CPUs the server is given, ended with
// the benchmark, whose first line on standard output says where it listens.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace paydemo::bench {

// Runs `args` (the sandbox's path first) pinned to `cpus` and sets `pid`. Answers the base URL
// of its "listening on https://...," line, or "" when that line did not come within 15 s.
inline std::string StartPinnedSandbox(std::vector<std::string> args, const cpu_set_t& cpus,
                                      pid_t& pid) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::sched_setaffinity(0, sizeof cpus, &cpus);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char buffer[512];
  pollfd p{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 15000) > 0) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  const auto at = line.find("https://");
  const auto comma = line.find(',', at);
  if (at == std::string::npos || comma == std::string::npos) return "";
  return line.substr(at, comma - at);
}

}  // namespace paydemo::bench
