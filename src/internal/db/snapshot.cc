#include "internal/db/snapshot.h"

#include <exception>
#include <thread>

#include "internal/db/db.h"
#include "internal/db/pipe.h"

namespace ostrel::internal::db {

namespace {

class pipeWriter final : public base::Writer {
 public:
  explicit pipeWriter(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  base::Error Write(std::span<const uint8_t> data) override { return p_->Write(data); }

 private:
  std::shared_ptr<Pipe> p_;
};

// The read end of a snapshot's pipe.
class reader final : public ReadCloser {
 public:
  explicit reader(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  ~reader() override { Close(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override { return p_->Read(buf); }
  // Closing the read end makes a pending or later write of the copying task
  // fail, so the task ends and releases its transaction.
  base::Error Close() override {
    p_->CloseRead();
    p_->CloseWrite({});
    return {};
  }

 private:
  std::shared_ptr<Pipe> p_;
};

}  // namespace

lodestack::WriteToResult DB::WriteTo(base::Writer& w) const {
  auto tx = db_->Begin(false);
  if (!tx) return {0, tx.error()};
  lodestack::WriteToResult r = (*tx)->WriteTo(w);
  (*tx)->Rollback();
  return r;
}

base::Result<SnapshotStream> DB::Snapshot() const {
  auto pipe = std::make_shared<Pipe>();
  auto tx = db_->Begin(false);
  if (!tx) return base::Fail(tx.error());
  int64_t size = (*tx)->Size();
  try {
    std::thread([pipe, store = db_, tx = std::move(*tx)]() mutable {
      pipeWriter w(pipe);
      lodestack::WriteToResult r = tx->WriteTo(w);
      pipe->CloseWrite(r.err);
      tx->Rollback();
      tx.reset();
      store.reset();
    }).detach();
  } catch (const std::exception& e) {
    // The task never ran; its transaction ended with it.
    return base::Fail(base::Errorf("db: failed to start snapshot: {}", e.what()));
  }
  return SnapshotStream{std::make_unique<reader>(pipe), size};
}

}  // namespace ostrel::internal::db
