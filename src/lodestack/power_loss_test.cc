// Losing power in the middle of commits: a recording file layer keeps every
// write, length change and flush; each image made of everything up to one
// flush plus a random, possibly torn, part of what was issued before the next
// must open as the last durable commit or the one in flight.
// LODESTACK_SOAK_CYCLES sets the number of images (default: a short run).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lodestack/test_peer.h"
#include "lodestack/test_workload.h"

namespace ostrel::lodestack {
namespace {

struct FileOp {
  enum Kind { kWrite, kTruncate, kSync } kind;
  int64_t off = 0;  // write offset, or the new length
  std::vector<uint8_t> data;
};

struct Recording {
  std::vector<FileOp> ops;
  int fd = -1;
  bool otherFd = false;
};

// Records the operations on the database file, then performs them.
FileOps RecordingOps(std::shared_ptr<Recording> rec) {
  FileOps def = DefaultFileOps();
  FileOps ops = def;
  auto track = [rec](int fd) {
    if (rec->fd < 0) rec->fd = fd;
    if (fd != rec->fd) rec->otherFd = true;
  };
  ops.WriteAt = [=](int fd, std::span<const uint8_t> data, int64_t off) {
    track(fd);
    rec->ops.push_back({FileOp::kWrite, off, {data.begin(), data.end()}});
    return def.WriteAt(fd, data, off);
  };
  ops.Truncate = [=](int fd, int64_t size) {
    track(fd);
    rec->ops.push_back({FileOp::kTruncate, size, {}});
    return def.Truncate(fd, size);
  };
  ops.Sync = [=](int fd) {
    track(fd);
    rec->ops.push_back({FileOp::kSync, 0, {}});
    return def.Sync(fd);
  };
  return ops;
}

void Apply(std::vector<uint8_t>& image, const FileOp& op) {
  if (op.kind == FileOp::kTruncate) {
    image.resize(size_t(op.off), 0);
  } else if (op.kind == FileOp::kWrite) {
    if (image.size() < op.off + op.data.size()) image.resize(op.off + op.data.size(), 0);
    std::copy(op.data.begin(), op.data.end(), image.begin() + op.off);
  }
}

// Part of a write: some of its 512-byte sectors, or its first bytes.
void ApplyTorn(std::vector<uint8_t>& image, const FileOp& op, std::mt19937_64& rng) {
  FileOp part{FileOp::kWrite, op.off, {}};
  if (rng() % 2) {
    part.data.assign(op.data.begin(), op.data.begin() + rng() % op.data.size());
    Apply(image, part);
    return;
  }
  for (size_t s = 0; s < op.data.size(); s += 512) {
    if (rng() % 2) continue;
    size_t end = std::min(op.data.size(), s + 512);
    part.off = op.off + int64_t(s);
    part.data.assign(op.data.begin() + s, op.data.begin() + end);
    Apply(image, part);
  }
}

// A database file in memory, opened through its descriptor.
class MemFile {
 public:
  explicit MemFile(const std::vector<uint8_t>& bytes) : fd_(::memfd_create("image", MFD_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::pwrite(fd_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  }
  ~MemFile() { ::close(fd_); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }
  lodestack::Options Options() const {
    lodestack::Options o = WorkloadOptions();
    o.OpenFile = [fd = fd_](const std::string&, int, mode_t) -> base::Result<int> {
      int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (d < 0) return base::Fail(base::Error::New("dup failed"));
      return d;
    };
    return o;
  }

 private:
  int fd_;
};

int SoakCycles(int fallback) {
  const char* v = std::getenv("LODESTACK_SOAK_CYCLES");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

TEST(PowerLoss, ImagesOpenAsTheLastDurableOrTheInFlightCommit) {
  const int images = SoakCycles(300);
  const uint64_t before = 30;
  // Two flushes a commit, a few images per flush.
  const uint64_t commits = std::clamp<uint64_t>(uint64_t(images) / 6, 50, 1000);
  TempDir dir;
  std::string path = dir.File("power.db");
  {
    Options o = WorkloadOptions();
    auto db = DB::Open(path, 0640, &o);
    ASSERT_TRUE(db) << db.error().Message();
    for (uint64_t i = 1; i <= before; i++) ASSERT_FALSE(Commit(**db, i));
    ASSERT_FALSE((*db)->Close());
  }
  const std::vector<uint8_t> base = ReadFile(path);

  auto rec = std::make_shared<Recording>();
  std::vector<size_t> ends;  // ends[j]: the number of operations when commit before+1+j returned
  {
    Options o = WorkloadOptions();
    o.Ops = RecordingOps(rec);
    auto db = DB::Open(path, 0640, &o);
    ASSERT_TRUE(db) << db.error().Message();
    for (uint64_t i = before + 1; i <= before + commits; i++) {
      ASSERT_FALSE(Commit(**db, i));
      ends.push_back(rec->ops.size());
    }
    ASSERT_FALSE((*db)->Close());
  }
  ASSERT_FALSE(rec->otherFd);
  std::vector<int64_t> barriers{-1};  // -1: before the first flush
  for (size_t i = 0; i < rec->ops.size(); i++) {
    if (rec->ops[i].kind == FileOp::kSync) barriers.push_back(int64_t(i));
  }
  int truncates = 0;
  for (const FileOp& op : rec->ops) truncates += op.kind == FileOp::kTruncate;
  EXPECT_GT(truncates, 1) << "the file never grew";

  std::mt19937_64 rng(std::random_device{}());
  const size_t perBarrier = (size_t(images) + barriers.size() - 1) / barriers.size();
  Model durableModel, inFlightModel;
  // Everything up to the current barrier, built up as the barriers advance.
  std::vector<uint8_t> durableImage = base;
  size_t applied = 0;
  int made = 0, durable = 0, inFlight = 0;
  for (int64_t b : barriers) {
    for (; int64_t(applied) <= b; applied++) Apply(durableImage, rec->ops[applied]);
    size_t windowEnd = rec->ops.size();
    for (size_t i = size_t(b + 1); i < rec->ops.size(); i++) {
      if (rec->ops[i].kind == FileOp::kSync) {
        windowEnd = i;
        break;
      }
    }
    // The last commit whose meta page this barrier flushed.
    uint64_t last = 0;
    while (last < ends.size() && int64_t(ends[last]) <= b + 1) last++;
    const uint64_t want = before + last;
    const State& wantState = durableModel.At(want);
    const State& nextState = inFlightModel.At(want + 1);

    for (size_t r = 0; r < perBarrier; r++, made++) {
      std::vector<uint8_t> image = durableImage;
      std::string picks;
      for (size_t i = size_t(b + 1); i < windowEnd; i++) {
        switch (rng() % 3) {
          case 0:
            Apply(image, rec->ops[i]);
            picks += 'a';
            break;
          case 1:
            picks += '-';
            break;
          default:
            if (rec->ops[i].kind == FileOp::kWrite) {
              ApplyTorn(image, rec->ops[i], rng);
              picks += 't';
            } else {
              Apply(image, rec->ops[i]);
              picks += 'a';
            }
        }
      }
      SCOPED_TRACE(::testing::Message() << "barrier " << b << ", window " << picks);
      MemFile file(image);
      Options o = file.Options();
      auto db = DB::Open(file.Path(), 0640, &o);
      ASSERT_TRUE(db) << db.error().Message();
      ASSERT_TRUE(CheckPages(**db));
      auto state = Dump(**db);
      ASSERT_TRUE(state) << state.error().Message();
      uint64_t got = CommitOf(*state);
      ASSERT_TRUE(got == want || got == want + 1) << "commit " << got << ", durable " << want;
      ASSERT_TRUE(*state == (got == want ? wantState : nextState))
          << "state named " << got << " differs";
      (got == want ? durable : inFlight)++;
      // The recovered file takes further commits.
      ASSERT_FALSE(Commit(**db, got + 1));
      ASSERT_TRUE(CheckPages(**db));
      ASSERT_FALSE((*db)->Close());
    }
  }
  std::printf(
      "power-loss images: %d (last durable commit: %d, in flight: %d) over %zu flushes of %llu "
      "commits\n",
      made, durable, inFlight, barriers.size() - 1, static_cast<unsigned long long>(commits));
  EXPECT_GT(durable, 0);
  EXPECT_GT(inFlight, 0);
}

}  // namespace
}  // namespace ostrel::lodestack
