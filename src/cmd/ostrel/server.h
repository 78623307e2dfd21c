// The server command, cut where tests look in: everything the node needs is
// settled by prepareServer, which ends the process on any failure; runServer
// runs it until a signal.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "cmd/ostrel/launcher.h"
#include "config/config.h"
#include "internal/sys/binary_info.h"
#include "kms/server.h"

namespace ostrel::cmd {

struct preparedServer {
  config::Config Config;  // with the launcher's defaults and the ~/.ostrel pairs
  std::string Dir;
  std::string Listen;  // the listen address
  std::unique_ptr<kms::Server> Server;
  std::shared_ptr<ServedRef> Served;
  internal::sys::BinaryInfo Info;
  base::Context Ctx;  // the node's: SIGINT and SIGTERM end it
};

// Start-up up to the filled Server record; nothing when -h or --help
// printed their text.
std::optional<preparedServer> prepareServer(const std::string& name,
                                            std::span<const std::string> args);

// Registers the callbacks, starts the reload and serves until the context
// ends; then prints the goodbye.
void runServer(preparedServer& p);

}  // namespace ostrel::cmd
