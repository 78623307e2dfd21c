// Runs the tool, or a function standing for it, as a child process and
// collects its exit status and both streams.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::cmd::testing {

struct Run {
  int status = -1;  // exit status; 128 + signal number when killed
  std::string out, err;
};

// Runs fn in a forked child with stdout and stderr on pipes; the environment
// variables of env are set (a null value unsets). fn should end the process;
// returning ends it with status 0.
inline Run RunChild(const std::function<void()>& fn,
                    const std::map<std::string, std::optional<std::string>>& env = {}) {
  int o[2], e[2];
  if (::pipe(o) != 0 || ::pipe(e) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(o[1], 1);
    ::dup2(e[1], 2);
    ::close(o[0]); ::close(o[1]); ::close(e[0]); ::close(e[1]);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    for (auto& [k, v] : env) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    fn();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  }
  ::close(o[1]);
  ::close(e[1]);
  Run r;
  pollfd fds[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, 10000) <= 0) {
      ::kill(pid, SIGKILL);  // a hung child must not hang the test
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) if (f.fd >= 0) ::close(f.fd);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

// In a child: replaces it with the built executable and args.
[[noreturn]] inline void ExecTool(std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string prog = OSTREL_BINARY;
  argv.push_back(prog.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(prog.c_str(), argv.data());
  ::_exit(127);
}

// Runs the built executable with args.
inline Run RunTool(std::vector<std::string> args,
                   const std::map<std::string, std::optional<std::string>>& env = {}) {
  return RunChild([&] { ExecTool(args); }, env);
}

// A stand-in's handler waits at Pass until the test opens the gate; the
// test can wait until a handler has arrived. Bounded both ways.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(8), [&] { return open_; });
  }
  bool WaitArrived() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false, open_ = false;
};

}  // namespace ostrel::cmd::testing
