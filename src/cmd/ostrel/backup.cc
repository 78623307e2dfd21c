/*
 * Moves the server's database to a local file and back. backup asks for the snapshot before it
 * creates the file, copies it in pieces through an optional gzip writer, and removes a partial
 * regular file on failure. restore opens and checks the file first, probes its header to decide
 * whether to unzip, and streams the plain database as the upload body. Both pass an interrupt
 * context to the client and leave through Exit or Exitf on failure.
 */
#include "cmd/ostrel/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "base/escape.h"
#include "base/os_error.h"
#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/client.h"
#include "cmd/ostrel/cluster_options.h"
#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/interrupt.h"
#include "kms/gzip_writer.h"
#include "sdk/kms/gzip_reader.h"
#include "sdk/kms/upload.h"

namespace ostrel::cmd {

namespace {

constexpr usageOption kOptForce{"--force", "Overwrites the backup file, if it exists."};
constexpr usageOption kOptCompress{"--compress TYPE",
                                   "Compress the backup file. Defaults to gzip.\n"
                                   "Use '--compress off' to disable compression."};

// Adds backup's two flags to the connection flags. The parser takes any string for compress;
// backup itself accepts just gzip and off.
struct backupOptions : clusterOptions {
  bool force = false;
  std::string compress;
  void define(flag::FlagSet& fs) {
    connection(fs);
    fs.Bool(&force, "force", 0, false, "");
    fs.String(&compress, "compress", 0, "gzip", "");
    flagsHelp(fs, help);
  }
};

// A file being made: closed and removed unless kept.
struct outputFile {
  std::string path;
  int fd = -1;
  // Only a regular file is removed on failure: --force may name a device or
  // a pipe (/dev/stdout), which must outlive a failed backup.
  bool regular = false;
  // Ends the process, so the caller closes the snapshot before calling. With formatted set the
  // message gets the backup prefix, as for errors of the copy; errors from finishing the file are
  // shown bare.
  [[noreturn]] void discard(const base::Error& err, bool formatted) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (regular) ::unlink(path.c_str());
    if (formatted) Exitf("failed to create database backup: {}", err);
    Exit(err);
  }
};

// The file as a body for the gzip reader, which owns nothing of it.
class fileBody final : public sdk::kms::internal::https::Body {
 public:
  explicit fileBody(int fd) : r_(fd) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return r_.Read(buf); }
  base::Error Close() override { return {}; }

 private:
  sdk::kms::FileReader r_;
};

// Keeps the first failure of the reader it wraps, so that a broken local file
// is not reported as the server's failure when the upload stops.
class watchedReader final : public base::Reader {
 public:
  // Holds a reference, so the wrapped reader must outlive this one.
  explicit watchedReader(base::Reader& r) : r_(r) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = r_.Read(buf);
    if (!n && !err) err = n.error();
    return n;
  }
  base::Error err;

 private:
  base::Reader& r_;
};

}  // namespace

std::string defaultBackupName(std::time_t t, bool gzip) {
  struct tm tm {};
  ::localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 stand for January 2024.
  return fmt::format("{:04d}-{:02d}-{:02d}_{:02d}{:02d}{:02d}_kms.db{}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     gzip ? ".gz" : "");
}

bool isGzipHeader(std::span<const uint8_t> head) {
  // The size is tested first, so a shorter input, even an empty one, counts as not gzip and is not
  // read past its end.
  return head.size() >= 10 && head[0] == 0x1f && head[1] == 0x8b && head[2] == 8 &&
         (head[3] & 0xe0) == 0;
}

void listBackupFlags(const std::function<void(const flag::Flag&)>& fn) {
  listFlagsOf<backupOptions>(fn);
}
void listRestoreFlags(const std::function<void(const flag::Flag&)>& fn) {
  listFlagsOf<clusterOptions>(fn);
}

void backup(const std::string& name, std::span<const std::string> args) {
  backupOptions o;
  flag::FlagSet fs(name);
  if (!parseCommand(o,
                    shortUsage({"ostrel backup [-k] [-a KEY] [--force] [--compress TYPE] [FILE]"},
                               {kOptAPIKey, kOptForce, kOptCompress, kOptInsecure}),
                    args, fs))
    return;
  const auto& rest = fs.Args();
  if (rest.size() > 1) Exit("too many arguments");
  // Checked before the client is made, so an unsupported type costs no request and leaves no file.
  if (o.compress != "off" && o.compress != "gzip")
    Exitf("compression type '{}' is not supported", base::Escape(o.compress));
  const bool gzip = o.compress == "gzip";
  outputFile file;
  // The default name is exact to the second, so a second backup of the same form within that
  // second meets an existing file and fails unless forced.
  file.path = rest.empty() ? defaultBackupName(std::time(nullptr), gzip) : rest[0];

  InterruptContext interrupt;
  auto client = NewClient({{}, o.insecure, o.apiKey});
  // Comes before the open, so a refused download neither creates a file nor, with --force,
  // truncates an old one.
  auto snapshot = client->ReadDB(interrupt.Context(), {});
  if (!snapshot) Exitf("failed to download database backup: {}", snapshot.error());

  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  // O_EXCL makes open itself fail when the name exists, so the test and the creation are one step
  // and no other process can slip in between.
  if (!o.force) flags |= O_EXCL;
  file.fd = ::open(file.path.c_str(), flags, 0644);
  if (file.fd < 0) {
    // errno is saved first because closing the snapshot may overwrite it.
    const int e = errno;
    snapshot->Close();
    Exitf("failed to create database backup: {}", base::NewPathError("open", file.path, e));
  }
  struct stat st {};
  // If fstat fails, regular stays false and a later failure leaves the file in place.
  file.regular = ::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode);
  base::FileWriter out(file.fd);
  std::unique_ptr<kms::gzipWriter> gz;
  if (gzip) {
    auto made = kms::gzipWriter::New(out, Z_DEFAULT_COMPRESSION);
    if (!made) {
      snapshot->Close();
      file.discard(made.error(), true);
    }
    gz = std::move(*made);
  }
  // The copy loop is the same for both forms: w is the gzip writer on top of out, or out itself.
  base::Writer& w = gz ? static_cast<base::Writer&>(*gz) : out;
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = snapshot->Read(buf);
    if (!n) {
      snapshot->Close();
      file.discard(n.error(), true);
    }
    // A read of zero bytes is the end of the snapshot, not an error.
    if (*n == 0) break;
    if (base::Error err = w.Write({buf.data(), *n})) {
      snapshot->Close();
      file.discard(err, true);
    }
  }
  snapshot->Close();
  if (gz) {
    // The gzip stream is complete only once its trailer is written, so this must come before the
    // descriptor is closed, and a failure here counts as a failed backup.
    if (base::Error err = gz->Close()) file.discard(err, false);
  }
  // close can report a write error that surfaced late. After a failure the descriptor must not be
  // closed again, since its number may already be reused, so fd is set to -1 and discard only
  // removes the file.
  if (::close(file.fd) != 0) {
    const int e = errno;
    file.fd = -1;
    file.discard(base::NewPathError("close", file.path, e), false);
  }
  std::string done = "Successfully created database backup: '" + file.path + "'\n";
  std::fwrite(done.data(), 1, done.size(), stdout);
}

void restore(const std::string& name, std::span<const std::string> args) {
  clusterOptions o;
  flag::FlagSet fs(name);
  if (!parseCommand(
          o,
          shortUsage({"ostrel restore [-k] [-a KEY] HOST[:PORT] FILE"}, {kOptAPIKey, kOptInsecure}),
          args, fs))
    return;
  const auto& rest = fs.Args();
  if (rest.empty()) Exit("no host provided");
  if (rest.size() < 2) Exit("no snapshot provided");
  if (rest.size() > 2) Exit("too many arguments");

  const int fd = ::open(rest[1].c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Exit(base::NewPathError("open", rest[1], errno));
  // The upload streams until the file ends: a device or pipe might never end
  // and would fill the server's disk.
  struct stat st;
  if (::fstat(fd, &st) != 0) Exit(base::NewPathError("stat", rest[1], errno));
  if (!S_ISREG(st.st_mode))
    Exitf("failed to restore database backup: {} is not a regular file", base::Escape(rest[1]));
  uint8_t head[10];
  size_t got = 0;
  // read may return fewer bytes than asked for, so it is repeated until ten are in or the file
  // ends. A file shorter than that leaves got below ten and is treated as plain.
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // The probe moved the file offset, and without this the upload would lack its first bytes.
  if (::lseek(fd, 0, SEEK_SET) != 0) Exit(base::NewPathError("seek", rest[1], errno));

  // This reader and the gzip one share fd and its offset, so only one of them may be read in a
  // run.
  sdk::kms::FileReader plain(fd);
  std::unique_ptr<sdk::kms::gzipReadCloser> gz;
  if (isGzipHeader({head, got})) {
    auto r = sdk::kms::gzipReadCloser::New(std::make_unique<fileBody>(fd));
    if (!r) Exitf("failed to restore database backup: {}: {}", base::Escape(rest[1]), r.error());
    gz = std::move(*r);
  }
  std::optional<watchedReader> unzipped;
  if (gz) unzipped.emplace(*gz);
  InterruptContext interrupt;
  auto client = NewClient({{}, o.insecure, o.apiKey});
  sdk::kms::WriteDBRequest req;
  req.Host = rest[0];
  // The body is read during WriteDB, so the readers and the descriptor stay open until it returns.
  req.Body = unzipped ? static_cast<base::Reader*>(&*unzipped) : &plain;
  base::Error err = client->WriteDB(interrupt.Context(), req);
  if (gz) gz->Close();
  ::close(fd);
  // The reader's error is reported only if the upload failed too. For a plain file unzipped is
  // empty and the general message below applies.
  if (err && unzipped && unzipped->err)
    Exitf("failed to restore database backup: {}: {}", base::Escape(rest[1]), unzipped->err);
  if (err) Exitf("failed to restore database backup: {}", err);
}

}  // namespace ostrel::cmd
