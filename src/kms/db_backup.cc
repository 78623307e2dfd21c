// The backup side of "/v1/db". The snapshot is first copied into a file of
// the data directory, so the read transaction (which a growing commit waits
// for) and the cluster lock last only for a local copy, never for as long as
// a slow client takes to read.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/os_error.h"
#include "internal/api/http.h"
#include "internal/log/log.h"
#include "internal/pool/pool.h"
#include "kms/db_handler.h"
#include "kms/gzip_writer.h"
#include "kms/server.h"

namespace ostrel::kms {
namespace {

namespace api = internal::api;
namespace log = internal::log;

constexpr int kGzipLevel = 9;
constexpr size_t kCopyBuffer = 65536;

// Compressed when one "Accept" line, taken whole, is "*/*" or "gzip".
bool wantsGzip(const api::Header& h) {
  auto [first, last] = h.equal_range(boost::beast::http::field::accept);
  for (auto it = first; it != last; ++it)
    if (it->value() == "*/*" || it->value() == "gzip") return true;
  return false;
}

// The response body as a writer.
class responseWriter final : public base::Writer {
 public:
  explicit responseWriter(api::ResponseWriter& w) : w_(w) {}
  base::Error Write(std::span<const uint8_t> data) override { return w_.Write(data); }

 private:
  api::ResponseWriter& w_;
};

// A file descriptor closed on every way out.
struct fileCloser {
  int fd = -1;
  ~fileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void dbHandler::read(api::Request& req) {
  std::shared_ptr<internal::db::Database> db;
  std::string dir;
  {
    std::shared_lock lock(s_.clusterState());
    db = s_.clusterState().DB();
    dir = s_.clusterState().Dir();
  }

  // The copy's file is unlinked at once: it is ours alone, and gone even if
  // the process dies.
  std::string path = dir + "/kms.db.backup-XXXXXX";
  fileCloser file{::mkostemp(path.data(), O_CLOEXEC)};
  if (file.fd < 0) {
    log::Errorf("failed to generate database snapshot: {}",
                base::NewPathError("open", path, errno).Message());
    req.Fail(500, "failed to generate database snapshot");
    return;
  }
  ::unlink(path.c_str());
  base::FileWriter local(file.fd);
  lodestack::WriteToResult copied = db->WriteTo(local);
  db.reset();
  if (copied.err) {
    // Nothing is sent yet: the client learns of the failure plainly.
    log::Errorf("failed to generate database snapshot: {}", copied.err.Message());
    req.Fail(500, "failed to generate database snapshot");
    return;
  }
  if (::lseek(file.fd, 0, SEEK_SET) != 0) {
    log::Errorf("failed to generate database snapshot: {}",
                base::NewPathError("seek", path, errno).Message());
    req.Fail(500, "failed to generate database snapshot");
    return;
  }

  req.Response->Header().set("Content-Type", "application/octet-stream");
  responseWriter body(*req.Response);
  std::unique_ptr<gzipWriter> gz;
  if (wantsGzip(req->Header)) {
    auto w = gzipWriter::New(body, kGzipLevel);
    if (!w) {
      log::Errorf("failed to compress database snapshot: {}", w.error().Message());
      req.Fail(500, "failed to compress database snapshot");
      return;
    }
    gz = std::move(*w);
    req.Response->Header().set("Content-Encoding", "gzip");
  } else {
    req.Response->Header().set("Content-Length", std::to_string(copied.n));
  }
  req.Response->WriteHeader(200);
  base::Writer& out = gz ? static_cast<base::Writer&>(*gz) : body;

  // From here the answer has started: a failure cuts the connection, so
  // that the client never takes a short copy for a whole one.
  auto abort = [&](const base::Error& err) {
    log::Errorf("failed to generate database snapshot: {}", err.Message());
    api::Abort(*req.Response);
  };
  internal::pool::Buffer buf(kCopyBuffer);
  (*buf).resize(kCopyBuffer);
  int64_t left = copied.n;
  while (left > 0) {
    ssize_t n = ::read(file.fd, (*buf).data(), std::min<int64_t>(left, (*buf).size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      abort(n < 0 ? base::NewPathError("read", path, errno)
                  : base::Error::New("unexpected end of the snapshot copy"));
      return;
    }
    if (base::Error err = out.Write(std::span((*buf).data(), static_cast<size_t>(n)))) {
      abort(err);
      return;
    }
    left -= n;
  }
  if (gz) {
    if (base::Error err = gz->Close()) abort(err);
  }
}

}  // namespace ostrel::kms
