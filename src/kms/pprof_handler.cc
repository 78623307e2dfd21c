/*
 * Lets an administrator profile the running node: POST starts a session, GET reports its settings,
 * and DELETE ends it and sends the profiles back as a compressed tar archive. Only one session
 * runs at a time; a start claims it by switching the atomic enabled_ from false to true, and mu_
 * guards the fields that describe it. The CPU profile collects in a temporary file between start
 * and stop, while the other profiles are read during the stop, as the archive is written. Once the
 * stop holds the lock, it clears the session on every way out, even when sending fails.
 */
#include "kms/pprof_handler.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <shared_mutex>

#include "base/escape.h"
#include "internal/cluster/state.h"
#include "internal/log/log.h"
#include "internal/pprof/contention.h"
#include "internal/pprof/cpu.h"
#include "internal/pprof/heap.h"
#include "internal/pprof/threads.h"
#include "kms/query.h"
#include "kms/server.h"
#include "sdk/kms/error.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::kms {
namespace {

namespace api = internal::api;
namespace log = internal::log;
namespace pprof = internal::pprof;

// The defaults are what a POST without parameters gets. A block or mutex value of 0 leaves that
// profile off.
struct options {
  bool cpu = true, heap = true, goroutine = true, thread = false;
  uint32_t block = 0, mutex = 0;
};

// Accepts the two words in any letter case and nothing else, so "1" and an empty value are
// refused.
std::optional<bool> parseBool(std::string v) {
  boost::algorithm::to_lower(v);
  if (v == "true") return true;
  if (v == "false") return false;
  return std::nullopt;
}

// The whole text must be a number that fits: "12x" stops before the end, and "-1" and "4294967296"
// fail in from_chars.
std::optional<uint32_t> parseUint32(const std::string& v) {
  uint32_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

// The options of a POST, or the 400 answer already sent.
std::optional<options> parseOptions(api::Request& req) {
  options o;
  const std::string& q = req->URL.RawQuery;
  // Sends the 400 and returns nullopt, so the caller can answer and leave in one statement.
  auto bad = [&](const std::string& v, const char* name) {
    req.Failf(400, "invalid argument '{}' for '{}' query parameter", base::EscapeShort(v), name);
    return std::nullopt;
  };
  for (auto [name, field] : {std::pair{"cpu", &o.cpu}, std::pair{"heap", &o.heap}}) {
    if (auto v = queryValue(q, name)) {
      auto b = parseBool(*v);
      if (!b) return bad(*v, name);
      *field = *b;
    }
  }
  if (auto v = queryValue(q, "thread")) {
    // Matching uses a lowercase copy; the error quotes the value as it was sent.
    std::string t = boost::algorithm::to_lower_copy(*v);
    if (t == "runtime") {
      o.goroutine = true, o.thread = false;
    } else if (t == "os") {
      o.goroutine = false, o.thread = true;
    } else if (t == "all") {
      o.goroutine = true, o.thread = true;
    } else {
      return bad(*v, "thread");
    }
  }
  for (auto [name, field] : {std::pair{"block", &o.block}, std::pair{"mutex", &o.mutex}}) {
    if (auto v = queryValue(q, name)) {
      auto n = parseUint32(*v);
      if (!n) return bad(*v, name);
      *field = *n;
    }
  }
  return o;
}

// A temporary "ostrel-cpu-profile-*.pprof" in dir; -1 and errno on failure.
int tempFile(const std::string& dir, std::string& path) {
  std::string tmpl = dir + "/ostrel-cpu-profile-XXXXXX.pprof";
  // 6 is the length of ".pprof", the part after the XXXXXX. mkstemps writes the chosen name into
  // tmpl, which is why path is copied only afterwards.
  int fd = mkstemps(tmpl.data(), 6);
  if (fd >= 0) {
    // Keeps programs that the process executes from inheriting the descriptor.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    path = tmpl;
  }
  return fd;
}

std::string tempDir() {
  const char* d = std::getenv("TMPDIR");
  return d && *d ? d : "/tmp";
}

std::string errnoText(int e) { return std::strerror(e); }

// A gzip-compressed (level 9) tar archive written to the response, each entry
// in the PAX format.
class profileArchive {
 public:
  explicit profileArchive(api::ResponseWriter& w) : w_(w), a_(archive_write_new()) {
    archive_write_add_filter_gzip(a_);
    archive_write_set_filter_option(a_, "gzip", "compression-level", "9");
    archive_write_set_format_pax(a_);
    // A value of 1 turns off the zero padding of the last block, so nothing follows the gzip data.
    archive_write_set_bytes_in_last_block(a_, 1);
    open_ = archive_write_open2(a_, this, nullptr, &profileArchive::write, nullptr, nullptr) ==
            ARCHIVE_OK;
  }
  // Closing writes the end of the tar and the rest of the gzip stream through w_, so the response
  // must still be usable at this point.
  ~profileArchive() {
    if (open_) archive_write_close(a_);
    archive_write_free(a_);
  }

  // The tar header carries the size and is written before the data, so the entry's content has to
  // be complete in memory.
  base::Error Add(const std::string& name, std::string_view data) {
    if (!open_) return base::Error::New(archive_error_string(a_));
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    // With the nanoseconds the header needs a PAX record, which marks the
    // entry as PAX for readers.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // A nanosecond value of 0 is raised to 1 so that the fraction is always there.
    archive_entry_set_mtime(e, now.tv_sec, now.tv_nsec == 0 ? 1 : now.tv_nsec);
    base::Error err;
    if (archive_write_header(a_, e) != ARCHIVE_OK ||
        (!data.empty() && archive_write_data(a_, data.data(), data.size()) < 0))
      err = base::Error::New(failure_ ? failure_.Message() : archive_error_string(a_));
    archive_entry_free(e);
    return err;
  }

 private:
  // libarchive calls this with compressed output and takes -1 as failure. The writer's own error
  // is kept in failure_, which Add prefers to the library's text.
  static la_ssize_t write(archive* a, void* self, const void* buf, size_t n) {
    auto* p = static_cast<profileArchive*>(self);
    if (base::Error err = p->w_.Write({static_cast<const uint8_t*>(buf), n})) {
      p->failure_ = err;
      archive_set_error(a, EIO, "%s", err.Message().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }

  api::ResponseWriter& w_;
  archive* a_;
  bool open_ = false;
  base::Error failure_;
};

// The whole CPU profile file; fd is at its start afterwards.
base::Result<std::string> readAll(int fd) {
  // EINVAL means that the descriptor does not support syncing, which does not prevent reading it.
  if (fsync(fd) != 0 && errno != EINVAL) return base::Fail(base::Error::New(errnoText(errno)));
  struct stat st {};
  if (lseek(fd, 0, SEEK_SET) < 0 || fstat(fd, &st) != 0)
    return base::Fail(base::Error::New(errnoText(errno)));
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // read may return less than asked for or be interrupted, hence the loop. If the file ends early,
  // resize cuts the unused tail.
  while (got < data.size()) {
    ssize_t n = read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::New(errnoText(errno)));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

}  // namespace

void pprofHandler::ServeAPI(api::Request& req) {
  if (!srv_.isAdmin(req.Identity)) {
    req.Error(sdk::kms::ErrAccessDenied);
    return;
  }
  // The route serves GET, POST and DELETE only.
  const std::string& m = req->Method;
  if (m == "POST") return start(req);
  if (m == "GET") return stat(req);
  stop(req);
}

// Forgets the session without closing or removing the CPU file, so the caller must have done that
// and must hold mu_. A cpu_ of -1 means no CPU profile.
void pprofHandler::reset() {
  started_ = {};
  cpu_ = -1;
  cpuPath_.clear();
  heap_ = goroutine_ = osThread_ = false;
  blockProfileRate_ = mutexEventFreq_ = 0;
}

void pprofHandler::start(api::Request& req) {
  // Comes before the session is claimed, so a bad query leaves enabled_ alone.
  std::optional<options> o = parseOptions(req);
  if (!o) return;
  bool idle = false;
  // Of two POSTs at the same moment only one finds false here; the other gets the 409.
  if (!enabled_.compare_exchange_strong(idle, true)) {
    req.Fail(409, "profiling already enabled");
    return;
  }
  // stop clears enabled_ while it still holds mu_, so a new start can already get here and waits
  // until that stop is finished.
  std::lock_guard lock(mu_);
  reset();
  started_ = base::Time::Now();

  if (o->cpu) {
    std::string path;
    int fd = tempFile(tempDir(), path);
    // Falls back to the node's own directory only when permission is denied; other errors are
    // reported. The state lock covers just the reading of the path.
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
      std::string dir;
      {
        std::shared_lock state(srv_.clusterState());
        dir = srv_.clusterState().Dir();
      }
      fd = tempFile(dir, path);
    }
    base::Error err;
    if (fd < 0) {
      err = base::Error::New(errnoText(errno));
    } else {
      err = pprof::StartCPU(path);
    }
    // Undoes everything, including the claim on enabled_, so that a later POST can try again.
    if (err) {
      if (fd >= 0) {
        close(fd);
        unlink(path.c_str());
      }
      reset();
      enabled_.store(false);
      req.Failf(500, "failed to start CPU profiling: {}", err.Message());
      return;
    }
    cpu_ = fd;
    cpuPath_ = path;
  }
  heap_ = o->heap;
  goroutine_ = o->goroutine;
  osThread_ = o->thread;
  if (o->block > 0) {
    pprof::SetBlockRate(o->block);
    blockProfileRate_ = o->block;
  }
  if (o->mutex > 0) {
    pprof::SetMutexFraction(o->mutex);
    mutexEventFreq_ = o->mutex;
  }
  req.Reply(200, {});
}

void pprofHandler::stat(api::Request& req) {
  if (!enabled_.load()) {
    req.Fail(409, "profiling not enabled");
    return;
  }
  // The check is repeated under the lock because a stop may have ended the session while this call
  // waited.
  std::lock_guard lock(mu_);
  if (!enabled_.load()) {
    req.Fail(409, "profiling not enabled");
    return;
  }
  varrok::kms::ProfileStatusResponse resp;
  resp.mutable_started()->set_seconds(started_.UnixSeconds());
  resp.mutable_started()->set_nanos(started_.Nanosecond());
  resp.set_cpu(cpu_ >= 0);
  resp.set_heap(heap_);
  resp.set_goroutine(goroutine_);
  resp.set_thread(osThread_);
  resp.set_blockrate(blockProfileRate_);
  resp.set_mutexfraction(mutexEventFreq_);
  req.ReplyMessage(200, &resp);
}

void pprofHandler::stop(api::Request& req) {
  if (!enabled_.load()) {
    req.Fail(409, "profiling not enabled");
    return;
  }
  std::lock_guard lock(mu_);
  // Has to come before readAll, so that the profile is finished when the file is read.
  if (cpu_ >= 0) pprof::StopCPU();
  pprof::SetBlockRate(0);
  pprof::SetMutexFraction(0);

  // Runs on each return below. It is declared after the lock and before tar, so the archive is
  // finished first and the cleanup still happens under mu_.
  struct cleanup {
    pprofHandler& h;
    ~cleanup() {
      if (h.cpu_ >= 0) {
        if (close(h.cpu_) != 0)
          log::Debugf("failed to close CPU profile file: {}", errnoText(errno));
        if (unlink(h.cpuPath_.c_str()) != 0)
          log::Debugf("failed to remove CPU profile file: {}", errnoText(errno));
      }
      h.reset();
      h.enabled_.store(false);
    }
  } done{*this};

  // Read before the header goes out, because a failure can be answered with 500 only until the 200
  // is sent.
  std::optional<std::string> cpu;
  if (cpu_ >= 0) {
    auto data = readAll(cpu_);
    if (!data) {
      req.Failf(500, "failed to read CPU profile: {}", data.error().Message());
      return;
    }
    cpu = std::move(*data);
  }
  req.Response->Header().set("Content-Encoding", "gzip");
  req.Response->Header().set("Content-Type", "application/octet-stream");
  req.Response->WriteHeader(200);
  profileArchive tar(*req.Response);
  if (cpu) {
    if (base::Error err = tar.Add("cpu.pprof", *cpu)) {
      log::Debugf("failed to send CPU profile: {}", err.Message());
      return;
    }
  }

  struct entry {
    bool wanted;
    const char* name;
    const char* failure;
    std::function<base::Result<std::string>()> read;
  };
  // Wraps functions that return a plain string, so that they fit the same type as HeapSample,
  // which can fail.
  auto text = [](std::string (*f)()) { return [f]() -> base::Result<std::string> { return f(); }; };
  const entry entries[] = {
      {heap_, "heap_base.pprof", "failed to send heap profile: {}", pprof::HeapSample},
      {heap_, "heap.pprof", "failed to send heap profile: {}", pprof::HeapSample},
      {goroutine_, "goroutine_base.pprof", "failed to send goroutine profile: {}",
       text(pprof::ThreadStacks)},
      {goroutine_, "goroutine.pprof", "failed to send goroutine profile: {}",
       text(pprof::ThreadStacks)},
      {osThread_, "thread_base.pprof", "failed to send OS thread profile: {}",
       text(pprof::ThreadList)},
      {osThread_, "thread.pprof", "failed to send OS thread profile: {}", text(pprof::ThreadList)},
      {blockProfileRate_ > 0, "block.pprof", "failed to send block profile: {}",
       text(pprof::BlockProfile)},
      {mutexEventFreq_ > 0, "mutex.pprof", "failed to send mutex profile: {}",
       text(pprof::MutexProfile)},
  };
  // Each profile is read only when its turn comes. The status is already sent, so an error is
  // logged and the remaining entries are left out.
  for (const entry& e : entries) {
    if (!e.wanted) continue;
    auto data = e.read();
    base::Error err = data ? tar.Add(e.name, *data) : data.error();
    if (err) {
      log::Errorf(fmt::runtime(e.failure), err.Message());
      return;
    }
  }
}

}  // namespace ostrel::kms
