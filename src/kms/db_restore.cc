// The restore side of "/v1/db". The old database stays open and serving
// until the uploaded one is written, verified and opened with this node's
// HSMs; only then is it renamed into place and swapped in, so no bad upload
// leaves the node without a database.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/os_error.h"
#include "internal/db/db.h"
#include "internal/db/offline.h"
#include "internal/log/log.h"
#include "internal/pool/pool.h"
#include "kms/db_handler.h"
#include "kms/server.h"

namespace ostrel::kms {
namespace {

namespace api = internal::api;
namespace log = internal::log;

constexpr size_t kUploadBuffer = 524288;

struct removeOnExit {
  const std::string& path;
  ~removeOnExit() { ::unlink(path.c_str()); }
};

// Copies the whole body into fd.
base::Error copyBody(base::Reader& body, int fd) {
  internal::pool::Buffer buf(kUploadBuffer);
  (*buf).resize(kUploadBuffer);
  base::FileWriter out(fd);
  for (;;) {
    auto n = body.Read(*buf);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (base::Error err = out.Write(std::span((*buf).data(), *n))) return err;
  }
}

}  // namespace

void dbHandler::write(api::Request& req) {
  auto& state = s_.clusterState();
  std::unique_lock lock(state);
  if (state.Cluster().size() > 1) {
    req.Fail(422, "only single-node clusters accept state to restore");
    return;
  }
  const std::string path = state.Dir() + "/kms.db";
  const std::string restore = path + ".restore";
  removeOnExit remove{restore};
  auto fail = [&](const std::string& record) {
    log::Error(record);
    req.Fail(500, "failed to restore state");
  };

  // The database's own mode: the file holds sealed keys.
  int fd = ::open(restore.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) {
    fail(fmt::format("failed to open database: {}",
                     base::NewPathError("open", restore, errno).Message()));
    return;
  }
  base::Error err = copyBody(*req->Body, fd);
  if (err) {
    ::close(fd);
    fail(fmt::format("failed to copy request body to database: {}", err.Message()));
    return;
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    fail(fmt::format("failed to fsync database: {}",
                     base::NewPathError("sync", restore, e).Message()));
    return;
  }
  if (::close(fd) != 0) {
    fail(fmt::format("failed to close database: {}",
                     base::NewPathError("close", restore, errno).Message()));
    return;
  }
  if (err = internal::db::Verify(restore); err) {
    fail(fmt::format("failed to verify database snapshot: {}", err.Message()));
    return;
  }
  internal::db::Options opts;
  opts.HSMs = s_.HSMs;
  auto fresh = internal::db::DB::Open(req->Context, restore, &opts);
  if (!fresh) {
    fail(fmt::format("failed to open restored database: {}", fresh.error().Message()));
    return;
  }
  // Renaming the open file keeps the handle valid.
  if (::rename(restore.c_str(), path.c_str()) != 0) {
    int e = errno;
    (*fresh)->Close();
    fail(fmt::format("failed to replace database: {}",
                     base::NewPathError("rename", restore, e).Message()));
    return;
  }
  // The old database closes when its last user (a backup's copy) lets go.
  state.SetDB(std::shared_ptr<internal::db::Database>(std::move(*fresh)));
  // A leader seeding this joining node: nothing of our own may be committed
  // before its first replication.
  if (s_.isPeer(req.Identity)) state.BeginJoin();
  lock.unlock();
  req.Reply(200, {});
}

}  // namespace ostrel::kms
