/*
 * Runs a child process for a test and collects its output meanwhile. Start spawns the child with
 * both output streams on pipes, and one pump thread per pipe appends to out_ or err_ under mu_ and
 * wakes WaitForStderr. Wait polls for the end, joins the pumps and stores the status; Stop sends a
 * signal and falls back to SIGKILL. An object runs one process: Start throws once one has begun,
 * and Wait and Stop throw before that.
 */
#include "internal/testkit/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace ostrel::internal::testkit {

std::string OstrelPath() {
  if (const char* p = std::getenv("OSTREL_BIN"); p && *p) return p;
#ifdef OSTREL_EXECUTABLE
  return OSTREL_EXECUTABLE;
#else
  return "ostrel";
#endif
}

Ostrel::Ostrel() : data_(home_ / "data") {
  if (::mkdir(data_.c_str(), 0700) != 0) throw std::runtime_error("testkit: mkdir " + data_);
}

Ostrel::~Ostrel() {
  // The pumps use mu_, cv_ and the strings, so they must be joined before those members go;
  // killing the child first lets its pipe ends close.
  if (pid_ > 0 && !reaped_) Stop(SIGKILL, std::chrono::seconds(10));
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void Ostrel::Start(std::vector<std::string> args,
                   std::vector<std::pair<std::string, std::string>> env, std::string executable) {
  if (pid_ > 0) throw std::runtime_error("testkit: process already started");
  if (executable.empty()) executable = OstrelPath();

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos) vars[std::string(kv.substr(0, eq))] = kv.substr(eq + 1);
  }
  // HOME goes in before env, so a HOME given by the caller wins.
  vars["HOME"] = Home();
  for (auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> envText;
  for (const auto& [k, v] : vars) envText.push_back(k + "=" + v);
  // Pointers are taken only once envText is complete, since a growing vector could move the
  // strings.
  std::vector<char*> envp;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);

  args.insert(args.begin(), executable);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps the raw pipe ends out of the child; the copies that dup2 makes on 1 and 2
  // lose the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("testkit: pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("testkit: pipe");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, Home().c_str());
  int rc = ::posix_spawn(&pid_, executable.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed by now; with them open the pumps would never read end of
  // file.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    // The value of pid_ is unspecified after a failed spawn; -1 makes Wait, Stop and the
    // destructor treat it as not started.
    pid_ = -1;
    throw std::runtime_error("testkit: cannot start " + executable + ": " + std::strerror(rc));
  }
  // Set before the threads start, because each pump counts it down.
  open_pipes_ = 2;
  out_thread_ = std::thread([this, fd = out[0]] { pump(fd, &out_); });
  err_thread_ = std::thread([this, fd = err[0]] { pump(fd, &err_); });
}

void Ostrel::pump(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    into->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  --open_pipes_;
  cv_.notify_all();
}

std::string Ostrel::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Ostrel::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Ostrel::WaitForStderr(std::string_view part, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The wait also ends when both pipes have closed, as no more text can come; the search after it
  // tells the two cases apart.
  cv_.wait_for(lock, limit, [&] {
    return err_.find(part) != std::string::npos || open_pipes_ == 0;
  });
  return err_.find(part) != std::string::npos;
}

ExitStatus Ostrel::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) throw std::runtime_error("testkit: process not started");
  if (reaped_) return status_;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // The system may reuse a reaped pid, so from here on Wait and Stop return status_ and leave
      // the pid alone.
      reaped_ = true;
      status_.Exited = WIFEXITED(st);
      status_.Code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      status_.Signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
      // The child's output ends with it (unless it left children holding
      // the pipes, which the pumps then wait out).
      if (out_thread_.joinable()) out_thread_.join();
      if (err_thread_.joinable()) err_thread_.join();
      return status_;
    }
    if (r < 0 && errno != EINTR) throw std::runtime_error("testkit: waitpid");
    if (std::chrono::steady_clock::now() >= end) {
      ExitStatus s;
      s.TimedOut = true;
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ExitStatus Ostrel::Stop(int sig, std::chrono::milliseconds limit) {
  if (pid_ <= 0) throw std::runtime_error("testkit: process not started");
  if (reaped_) return status_;
  ::kill(pid_, sig);
  ExitStatus s = Wait(limit);
  if (!s.TimedOut) return s;
  ::kill(pid_, SIGKILL);
  ExitStatus killed = Wait(std::chrono::seconds(10));
  // TimedOut marks that sig did not end it within limit: a shell that ignores SIGTERM gives Signal
  // SIGKILL and TimedOut true. Only this copy carries the mark, status_ does not.
  killed.TimedOut = true;
  return killed;
}

}  // namespace ostrel::internal::testkit
