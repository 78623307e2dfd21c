/*
 * Runs the three modes of the profiling command against a set of servers: printing status,
 * stopping with the results unpacked or discarded, and starting. Hosts are normalized and sorted
 * first, then each mode contacts every server on a thread of its own. A thread stores its outcome
 * in the slot of its host index, so no lock is needed and output follows host order. After the
 * join the interrupt is checked before any result is reported, and a shared closing step prints
 * errors and exits. Stopped profiles arrive as a tar stream that is unpacked while it is read.
 */
#include "cmd/ostrel/pprof.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

#include "base/escape.h"
#include "base/os_error.h"
#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/client.h"
#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/interrupt.h"
#include "kms/server.h"

namespace ostrel::cmd {

namespace {

constexpr std::string_view kPprofUsage =
    "Usage:\n"
    "    ostrel pprof [-k] [-a KEY] [--cpu] [--heap] [--thread TYPE] [--block RATE] [--mutex FREQ] [HOST[:PORT]...]\n"
    "    ostrel pprof [-k] [-a KEY] [-o DIR] [HOST[:PORT]...]\n"
    "    ostrel pprof [-k] [-a KEY] [--stat] [HOST[:PORT]...]\n"
    "\n"
    "    -a, --api-key KEY           API key to authenticate to the KMS cluster.\n"
    "                                Defaults to $VARROK_KMS_API_KEY.\n"
    "    -o, --output DIR            Stop profiling and write results to a directory.\n"
    "                                The DIR, and any parent directories, are created\n"
    "                                if they do not exist. If DIR is '_', profiling is\n"
    "                                stopped but all results are discarded.\n"
    "        --stat                  Print status information about the current profiling.\n"
    "\n"
    "        --cpu                   En/disable CPU profiling. Enabled by default.\n"
    "        --heap                  En/disable heap profiling. Enabled by default.\n"
    "        --thread TYPE           En/disable runtime and OS thread profiling.\n"
    "                                Valid values are 'runtime', 'os', 'all'. Defaults\n"
    "                                to 'runtime'.\n"
    "        --block RATE            En/disable runtime blocking profiling by sampling\n"
    "                                events with the given RATE. Disabled by default.\n"
    "        --mutex FREQ            Enable lock contention profiling by sampling\n"
    "                                1/FREQ events. Disabled by default.\n"
    "\n"
    "    -k, --insecure              Skip server certificate verification.\n";

// The flag defaults are set a second time in define. For thread only define gives the default
// "runtime"; the field itself starts empty.
struct pprofOptions {
  std::string apiKey, output, thread;
  bool insecure = false, stat = false, cpu = true, heap = true, help = false;
  int64_t block = 0, mutex = 0;
  void define(flag::FlagSet& fs) {
    flagsAPIKey(fs, apiKey);
    flagsInsecureSkipVerify(fs, insecure);
    fs.String(&output, "output", 'o', "", "Stop profiling and write results to a directory");
    fs.Bool(&stat, "stat", 0, false, "Print status information about the current profiling");
    fs.Bool(&cpu, "cpu", 0, true, "En/disable CPU profiling");
    fs.Bool(&heap, "heap", 0, true, "En/disable heap profiling");
    fs.String(&thread, "thread", 0, "runtime", "En/disable runtime and OS thread profiling");
    fs.Int(&block, "block", 0, 0, "En/disable runtime blocking profiling");
    fs.Int(&mutex, "mutex", 0, 0, "Enable lock contention profiling");
    flagsHelp(fs, help);
  }
};

// Compares whole path elements, so "a..b" passes while "a/../../y" is refused at its second
// element. An empty name passes here; extractProfiles checks for that itself.
bool refusedName(std::string_view name) {
  if (name.starts_with('/')) return true;
  size_t at = 0;
  for (;;) {
    size_t end = name.find('/', at);
    if (name.substr(at, end == std::string_view::npos ? end : end - at) == "..") return true;
    if (end == std::string_view::npos) return false;
    at = end + 1;
  }
}

// Creates or truncates name beneath the directory dirfd, following no
// symbolic link on the way.
int createBeneath(int dirfd, const char* name) {
  // Must start zeroed, as the kernel rejects a call with unknown bits set in this struct.
  struct open_how how {};
  how.flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  how.mode = 0644;
  // Resolution fails if it would leave dirfd or meet a symbolic link in any element, not just the
  // last, which is all that O_NOFOLLOW covers.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, name, &how, sizeof how);
  // Only a kernel without openat2 goes on to the fallback. Every other failure is final and
  // returns -1 with errno kept for the caller.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  return ::openat(dirfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// State handed to libarchive for the length of one extraction. libarchive reads straight from buf
// after the callback returns, so buf must stay put until the next call. err keeps the reader's own
// error, of which libarchive would hold only the text.
struct archiveSource {
  base::Reader* r;
  std::vector<uint8_t> buf = std::vector<uint8_t>(64 * 1024);
  base::Error err;
};

// Follows libarchive's contract: a positive count is data, 0 the end of input and -1 a failure.
// The reader also signals its end with 0, so the count passes through unchanged.
la_ssize_t readCallback(struct archive* a, void* data, const void** out) {
  auto* src = static_cast<archiveSource*>(data);
  auto n = src->r->Read(src->buf);
  if (!n) {
    src->err = n.error();
    archive_set_error(a, EIO, "%s", n.error().Message().c_str());
    return -1;
  }
  *out = src->buf.data();
  return static_cast<la_ssize_t>(*n);
}

// Reads r to its end.
base::Error drain(base::Reader& r) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return {};
  }
}

// The caller pads yes and no to the same visible width. The padding has to be in the text before
// styling, since style codes would upset any later width count.
std::string cell(bool on, std::string_view yes, std::string_view no) {
  return on ? Green(yes) : Dim(no);
}

// Six columns wide: 5 becomes "    5 ". Zero and negative rates show as a dash, and a rate of more
// than five digits pushes the rest of the row right.
std::string rateCell(int64_t v) {
  if (v >= 1) return Green(fmt::format("{:>5} ", std::to_string(v)));
  return Dim("    - ");
}

// hosts and errs run in parallel by index. With skipCanceled, requests cut off by an interrupt
// leave no line.
std::string errorLines(const std::vector<std::string>& hosts, const std::vector<base::Error>& errs,
                       bool skipCanceled) {
  std::string out;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (!errs[i]) continue;
    if (skipCanceled && base::Is(errs[i], base::Canceled())) continue;
    out += Red("Error:") + " " + errs[i].Message() + "\n";
  }
  return out;
}

// Runs fn(i) for every server on a thread of its own and waits for all.
template <class Fn>
void eachServer(size_t n, Fn fn) {
  std::vector<std::thread> tasks;
  tasks.reserve(n);
  // The tasks hold fn by reference, which works because all of them are joined before this
  // function returns. fn runs on several threads at once, so it may write only to what belongs to
  // its index i.
  for (size_t i = 0; i < n; ++i) tasks.emplace_back([&fn, i] { fn(i); });
  for (auto& t : tasks) t.join();
}

}  // namespace

std::string profileStatusTable(const std::vector<profileStatusRow>& rows) {
  std::string out = Underline("CPU") + " " + Underline("Heap") + " " + Underline("Thread") + "  " +
                    Underline("Block") + " " + Underline("Mutex") + " " +
                    Underline("Date Started") + " " + Underline("Host") + "\n";
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (const profileStatusRow& row : rows) {
    const sdk::kms::ProfileStatusResponse& s = row.Status;
    out += cell(s.CPU, "  ✔ ", "  - ");
    out += cell(s.Heap, "   ✔ ", "   - ");
    // All four variants are eight columns wide, so the columns after them stay aligned.
    if (s.Goroutine && s.Thread) out += Green("     ✔  ");
    else if (s.Goroutine) out += Yellow("runtime ");
    else if (s.Thread) out += Yellow("    os  ");
    else out += Dim("      - ");
    out += rateCell(s.BlockRate);
    out += rateCell(s.MutexFraction);
    const time_t t = static_cast<time_t>(s.Started.UnixSeconds());
    // Zeroed so that the month index and the printed fields are defined even if the conversion
    // fails. The time shown is local to the user, not to the server.
    struct tm tm {};
    ::localtime_r(&t, &tm);
    out += fmt::format("{:02d} {} {:02d}:{:02d} ", tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_hour,
                       tm.tm_min);
    out += Blue(row.Host) + "\n";
  }
  return out;
}

// Entries are created relative to one open directory descriptor, and dir itself must not be a
// symbolic link. No subdirectories are made, so an entry "a/b" fails unless "a" is already there.
base::Error extractProfiles(base::Reader& r, const std::string& dir) {
  const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return base::NewPathError("open", dir, errno);
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(),
                                                               archive_read_free);
  archive_read_support_format_tar(a.get());
  archiveSource src;
  src.r = &r;
  // Every return from here on goes through done, which closes dirfd. Its argument is built before
  // the call, so an errno used in it is read before close can change it.
  auto done = [&](base::Error err) {
    ::close(dirfd);
    return err;
  };
  // A failed read from the server explains more than libarchive's follow-up error, so it comes
  // first.
  auto archiveError = [&]() {
    if (src.err) return src.err;
    const char* msg = archive_error_string(a.get());
    return base::Errorf("archive: {}", msg ? msg : "damaged archive");
  };
  if (archive_read_open(a.get(), &src, nullptr, readCallback, nullptr) != ARCHIVE_OK)
    return done(archiveError());
  for (;;) {
    struct archive_entry* e = nullptr;
    int ret = archive_read_next_header(a.get(), &e);
    if (ret == ARCHIVE_EOF) return done({});
    // ARCHIVE_WARN still delivers a usable entry, so only worse results end the extraction.
    if (ret != ARCHIVE_OK && ret != ARCHIVE_WARN) return done(archiveError());
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    if (name.empty() || refusedName(name))
      return done(base::Errorf("refusing archive entry '{}'", name));
    // Used in error messages only; the file is opened through dirfd.
    const std::string path = dir + "/" + name;
    const int fd = createBeneath(dirfd, name.c_str());
    if (fd < 0) return done(base::NewPathError("open", path, errno));
    base::FileWriter out(fd);
    for (;;) {
      const void* block;
      size_t size;
      la_int64_t offset;
      ret = archive_read_data_block(a.get(), &block, &size, &offset);
      if (ret == ARCHIVE_EOF) break;
      base::Error err;
      if (ret != ARCHIVE_OK && ret != ARCHIVE_WARN) err = archiveError();
      else err = out.Write({static_cast<const uint8_t*>(block), size});
      // Removes the half-written file, so that this failure leaves no truncated profile behind. It
      // must happen before done, which closes the dirfd that unlinkat needs.
      if (err) {
        ::close(fd);
        ::unlinkat(dirfd, name.c_str(), 0);
        return done(err);
      }
    }
    // close can report a write error that was held back until now, so its result counts as part of
    // writing the file.
    if (::close(fd) != 0) return done(base::NewPathError("close", path, errno));
  }
}

void listPprofFlags(const std::function<void(const flag::Flag&)>& fn) {
  listFlagsOf<pprofOptions>(fn);
}

void pprof(const std::string& name, std::span<const std::string> args) {
  pprofOptions o;
  flag::FlagSet fs(name);
  o.define(fs);
  fs.SetUsage([] { std::fwrite(kPprofUsage.data(), 1, kPprofUsage.size(), stdout); });
  if (!parseFlags(fs, o.help, args)) return;
  if (o.stat && !o.output.empty()) Exit("'--stat' and '--output' cannot be used at the same time");

  auto client = NewClient({{}, o.insecure, o.apiKey});
  std::vector<std::string> hosts = fs.Args().empty() ? client->Hosts() : fs.Args();
  for (std::string& h : hosts) {
    // Normalizing here means that requests, table rows and directory names all use the same
    // spelling of an address.
    auto a = kms::ParseAddr(h);
    if (!a) Exitf("invalid server '{}': {}", base::Escape(h), a.error());
    h = a->String();
  }
  std::sort(hosts.begin(), hosts.end());

  InterruptContext interrupt;
  const base::Context& ctx = interrupt.Context();
  std::vector<base::Error> errs(hosts.size());
  // Prints the errors to stderr first, then passes the final text and status to ExitWith. The code
  // after each call relies on it to end the process: without that, the status mode would run on
  // into the start request.
  auto finish = [&](std::string_view out, int status) {
    std::string lines = errorLines(hosts, errs, true);
    std::fflush(stdout);
    if (!lines.empty()) std::fwrite(lines.data(), 1, lines.size(), stderr);
    std::fflush(stderr);
    ExitWith(status, stdout, out);
  };
  // An interrupt ends every mode with 2 and neither table nor closing line.
  auto interrupted = [&] { return static_cast<bool>(ctx.Err()); };

  if (o.stat) {
    // A server that fails leaves its slot empty. The others still get their rows, and the exit
    // status becomes 1.
    std::vector<std::optional<sdk::kms::ProfileStatusResponse>> got(hosts.size());
    eachServer(hosts.size(), [&](size_t i) {
      auto s = client->ProfilingStatus(ctx, {hosts[i]});
      if (s) got[i] = *s;
      else errs[i] = s.error();
    });
    if (interrupted()) finish("", 2);
    std::vector<profileStatusRow> rows;
    for (size_t i = 0; i < hosts.size(); ++i)
      if (got[i]) rows.push_back({hosts[i], *got[i]});
    const bool failed = std::any_of(errs.begin(), errs.end(), [](auto& e) { return bool(e); });
    finish(rows.empty() ? "" : profileStatusTable(rows), failed ? 1 : 0);
  }

  if (!o.output.empty()) {
    const std::string& dir = o.output;
    const bool discard = dir == "_";
    if (!discard && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      // ENOENT means that a parent is missing, the one case the loop below can mend.
      if (errno != ENOENT) Exitf("failed to create output directory '{}': {}", base::Escape(dir), base::NewPathError("mkdir", dir, errno));
      // Make the missing parents, then DIR.
      for (size_t at = dir.find('/', 1); ; at = dir.find('/', at + 1)) {
        // For "a/b/c" this yields "a", "a/b" and, once no slash is left, the whole path. The
        // search starts at index 1 to step over the leading slash of an absolute path. Directories
        // that exist already are accepted.
        const std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
          Exitf("failed to create output directory '{}': {}", base::Escape(dir), base::NewPathError("mkdir", part, errno));
        if (at == std::string::npos) break;
      }
    }
    eachServer(hosts.size(), [&](size_t i) {
      std::string sub;
      // Remembers whether this run created the directory, so that a failed stop removes only its
      // own empty directory and not one from before.
      bool made = false;
      if (!discard) {
        // The host becomes a single directory name under DIR, so it must not contain a separator.
        if (hosts[i].find('/') != std::string::npos) {
          errs[i] = base::Errorf("invalid server directory name '{}'", hosts[i]);
          return;
        }
        sub = dir + "/" + hosts[i];
        if (::mkdir(sub.c_str(), 0755) == 0) made = true;
        else if (errno != EEXIST) {
          errs[i] = base::NewPathError("mkdir", sub, errno);
          return;
        }
      }
      auto archive = client->StopProfiling(ctx, {hosts[i]});
      if (!archive) {
        if (made) ::rmdir(sub.c_str());
        errs[i] = archive.error();
        return;
      }
      // Even when discarding, the stream is read to its end, so that a transfer breaking off
      // midway still counts as a failure.
      errs[i] = discard ? drain(*archive) : extractProfiles(*archive, sub);
      archive->Close();
    });
    if (interrupted()) finish("", 2);
    const bool failed = std::any_of(errs.begin(), errs.end(), [](auto& e) { return bool(e); });
    // The closing line appears only if every server succeeded, although the results of the others
    // are on disk by then.
    if (failed) finish("", 1);
    finish(discard ? "" : "Profiling results written to: " + dir + "\n", 0);
  }

  sdk::kms::StartProfilingRequest req;
  req.CPU = o.cpu;
  req.Heap = o.heap;
  // "runtime" sets Goroutine, "os" sets Thread and "all" sets both; any other value sets neither.
  req.Goroutine = o.thread == "runtime" || o.thread == "all";
  req.Thread = o.thread == "os" || o.thread == "all";
  req.BlockRate = o.block;
  req.MutexFraction = o.mutex;
  eachServer(hosts.size(), [&](size_t i) {
    // Each thread fills in Host on a copy of its own, while the shared req is only read.
    sdk::kms::StartProfilingRequest r = req;
    r.Host = hosts[i];
    errs[i] = client->StartProfiling(ctx, r);
  });
  if (interrupted()) finish("", 2);
  const bool failed = std::any_of(errs.begin(), errs.end(), [](auto& e) { return bool(e); });
  finish("", failed ? 1 : 0);
}

}  // namespace ostrel::cmd
