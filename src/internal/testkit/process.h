// The ostrel executable as a child process of a test: its own HOME and data
// directory (removed afterwards), standard output and error captured, stopped
// by a signal. Every wait is bounded.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/testkit/files.h"

namespace ostrel::internal::testkit {

// The executable the tests run: $OSTREL_BIN when set, else the one of this
// build.
std::string OstrelPath();

struct ExitStatus {
  bool Exited = false;  // ended by exit with Code
  int Code = -1;
  int Signal = 0;  // the signal that ended it, when not Exited
  bool TimedOut = false;
};

// Thread-safe.
class Ostrel {
 public:
  Ostrel();
  // Kills a process still running and waits for it.
  ~Ostrel();
  Ostrel(const Ostrel&) = delete;
  Ostrel& operator=(const Ostrel&) = delete;

  // HOME of the child, and an empty directory inside it for its data.
  const std::string& Home() const { return home_.path(); }
  const std::string& DataDir() const { return data_; }

  // Starts the executable with args and the test's environment, HOME set to
  // Home() and env added (replacing variables of the same name).
  void Start(std::vector<std::string> args,
             std::vector<std::pair<std::string, std::string>> env = {},
             std::string executable = "");

  pid_t Pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard error contains part; false after limit or once the
  // process has closed it.
  bool WaitForStderr(std::string_view part,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Sends sig and waits up to limit for the end; then kills it.
  ExitStatus Stop(int sig = SIGTERM, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits up to limit for the end (TimedOut when it is still running).
  ExitStatus Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void pump(int fd, std::string* into);

  TempDir home_{"ostrel-home"};
  std::string data_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_, err_;
  int open_pipes_ = 0;
  std::thread out_thread_, err_thread_;
};

}  // namespace ostrel::internal::testkit
