// Restarting the server process in place: the node is closed first (the
// listener and the database lock are released), then the executable is run
// afresh with the same arguments and environment.
#pragma once

#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::cmd {

class processRestarter {
 public:
  // node: the node's context; each run of the node gets a child of it.
  explicit processRestarter(const base::Context& node);

  // The context of the current run: it ends with the node's, or when a
  // restart is requested.
  base::Context Context() const;
  // Ends the current run so that the launcher can replace the process.
  // Thread-safe; called from request handlers and signal callbacks.
  base::Error Request();
  bool Requested() const;
  // Replaces the process; when that fails, logs why and prepares another run
  // of the node in this process.
  void Exec();

 private:
  base::Context node_;
  mutable std::mutex mu_;
  base::Context run_;
  bool requested_ = false;
};

}  // namespace ostrel::cmd
