// What read transactions share with the writer without a lock that all of
// them take: the current meta, published so that a reader copies it with
// atomic loads, and a table of reader slots, one cache line each, that records
// the transaction number each open reader sees. The writer reads the slots to
// learn which freed pages some reader may still see, and a remap waits
// through them until no reader of the old mapping is left.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lodestack/internal/common/meta.h"

namespace ostrel::lodestack {

// The current meta behind a sequence number: odd while the one writer
// replaces it. Thread-safe; Store is called by one thread at a time.
class PublishedMeta {
 public:
  void Store(const internal::common::Meta& m);
  // The sequence number of a copy taken into *m, with its encoding in raw,
  // or an odd number when a store was under way (*m is then unusable).
  uint64_t Load(internal::common::Meta* m, uint8_t (&raw)[internal::common::kMetaSize]) const;
  // Whether no store has begun since Load returned seq. Ordered after the
  // caller's earlier stores (a slot it claimed).
  bool Unchanged(uint64_t seq) const { return seq_.load(std::memory_order_seq_cst) == seq; }

 private:
  static constexpr size_t kWords = internal::common::kMetaSize / 8;
  std::atomic<uint64_t> seq_{0};
  std::atomic<uint64_t> words_[kWords] = {};
};

// The reader slots and the gate that a remap or Close closes. Thread-safe.
class ReaderTable {
 public:
  using Txid = internal::common::Txid;

  // A slot's transaction number while no reader holds it.
  static constexpr Txid kFree = ~Txid{0};
  struct alignas(64) Slot {
    std::atomic<Txid> txid{kFree};
    // The thread that claimed it (only read by that thread, to find its own
    // open readers).
    std::atomic<uintptr_t> owner{0};
  };

  // Gate states. kOpen: readers go ahead. kDraining: the mapping is about to
  // be replaced; only a thread that already holds a reader goes ahead (it
  // would otherwise wait for itself). kSwapping: no reader goes ahead.
  // kClosed: the handle cannot serve readers; they learn why under the meta
  // lock.
  enum Gate : int { kOpen = 0, kDraining = 1, kSwapping = 2, kClosed = 3 };

  explicit ReaderTable(size_t slots = kSlots);

  // A free slot claimed for a reader of txid, looked for from the calling
  // thread's last one; waits (yielding) while every slot is taken.
  Slot* Claim(Txid txid);
  // Gives up s; wakes a draining writer.
  void Release(Slot* s);

  // The gate as a claimed slot s sees it, ordered after the claim: whether
  // its reader may go ahead. Otherwise *gate tells why not.
  bool MayRead(const Slot* s, int* gate) const;
  // Waits until the gate is no longer g.
  void WaitGate(int g) const { gate_.wait(g, std::memory_order_acquire); }

  // Closes the gate and waits until no slot is held; returns with the gate at
  // kSwapping. The caller must hold no reader itself.
  void Drain();
  // Opens (kOpen) or closes (kClosed) the gate after Drain.
  void SetGate(Gate g);
  // The gate's state now (for tests).
  int GateNow() const { return gate_.load(std::memory_order_seq_cst); }

  // The transaction numbers of the open readers (with repeats).
  std::vector<Txid> Txids() const;

 private:
  static constexpr size_t kSlots = 512;
  bool anyHeld() const;
  bool ownsAnother(const Slot* s) const;

  std::unique_ptr<Slot[]> slots_;
  size_t n_;
  // Read by every reader; written only by a remap and by Close, on a line
  // of its own.
  alignas(64) std::atomic<int> gate_{kClosed};
  // Bumped by readers that leave while the gate is not open.
  alignas(64) std::atomic<uint32_t> leaves_{0};
};

}  // namespace ostrel::lodestack
