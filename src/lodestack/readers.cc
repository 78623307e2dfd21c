#include "lodestack/readers.h"

#include <cstring>
#include <thread>

namespace ostrel::lodestack {

using internal::common::Meta;

void PublishedMeta::Store(const Meta& m) {
  uint8_t buf[internal::common::kMetaSize];
  m.Store(buf);
  uint64_t seq = seq_.load(std::memory_order_relaxed);
  seq_.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (size_t i = 0; i < kWords; i++) {
    uint64_t w;
    std::memcpy(&w, buf + 8 * i, 8);
    words_[i].store(w, std::memory_order_relaxed);
  }
  seq_.store(seq + 2, std::memory_order_seq_cst);
}

uint64_t PublishedMeta::Load(Meta* m, uint8_t (&buf)[internal::common::kMetaSize]) const {
  uint64_t seq = seq_.load(std::memory_order_acquire);
  if (seq & 1) return seq;
  for (size_t i = 0; i < kWords; i++) {
    uint64_t w = words_[i].load(std::memory_order_relaxed);
    std::memcpy(buf + 8 * i, &w, 8);
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  if (seq_.load(std::memory_order_relaxed) != seq) return 1;
  *m = Meta::Load(buf);
  return seq;
}

namespace {

// Where the calling thread looks for a free slot first: the one it used last,
// so that a thread keeps to one cache line. Threads start spread out.
thread_local size_t hint = [] {
  static std::atomic<size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}();
// Tells the calling thread's slots from others'.
thread_local char threadMark;

uintptr_t Self() { return reinterpret_cast<uintptr_t>(&threadMark); }

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

ReaderTable::ReaderTable(size_t slots) : slots_(new Slot[slots]), n_(slots) {}

ReaderTable::Slot* ReaderTable::Claim(Txid txid) {
  for (;;) {
    for (size_t i = 0; i < n_; i++) {
      size_t at = (hint + i) % n_;
      Slot& s = slots_[at];
      Txid free = kFree;
      if (s.txid.load(std::memory_order_relaxed) == kFree &&
          s.txid.compare_exchange_strong(free, txid, std::memory_order_seq_cst)) {
        s.owner.store(Self(), std::memory_order_relaxed);
        hint = at;
        return &s;
      }
    }
    // Every slot is held: as many readers as slots are open.
    std::this_thread::yield();
  }
}

void ReaderTable::Release(Slot* s) {
  s->owner.store(0, std::memory_order_relaxed);
  s->txid.store(kFree, std::memory_order_seq_cst);
  // A writer that closed the gate before this store waits for it; one that
  // closes it later sees the slot free.
  if (gate_.load(std::memory_order_seq_cst) != kOpen) {
    leaves_.fetch_add(1, std::memory_order_seq_cst);
    leaves_.notify_all();
  }
}

bool ReaderTable::MayRead(const Slot* s, int* gate) const {
  int g = gate_.load(std::memory_order_seq_cst);
  *gate = g;
  return g == kOpen || (g == kDraining && ownsAnother(s));
}

bool ReaderTable::ownsAnother(const Slot* s) const {
  uintptr_t self = Self();
  for (size_t i = 0; i < n_; i++) {
    const Slot& o = slots_[i];
    if (&o != s && o.owner.load(std::memory_order_relaxed) == self &&
        o.txid.load(std::memory_order_relaxed) != kFree) {
      return true;
    }
  }
  return false;
}

bool ReaderTable::anyHeld() const {
  for (size_t i = 0; i < n_; i++)
    if (slots_[i].txid.load(std::memory_order_seq_cst) != kFree) return true;
  return false;
}

void ReaderTable::Drain() {
  for (;;) {
    // A reader that claimed its slot before this store is seen below; one
    // that claims it later sees kSwapping and leaves again.
    gate_.store(kSwapping, std::memory_order_seq_cst);
    gate_.notify_all();
    if (!anyHeld()) return;
    // Let the threads that still hold a reader begin nested ones meanwhile,
    // and wait for every slot to be given up.
    gate_.store(kDraining, std::memory_order_seq_cst);
    gate_.notify_all();
    for (int spins = 0;; spins++) {
      uint32_t seen = leaves_.load(std::memory_order_seq_cst);
      if (!anyHeld()) break;
      if (spins < 100) {
        Pause();
      } else {
        leaves_.wait(seen, std::memory_order_seq_cst);
      }
    }
  }
}

void ReaderTable::SetGate(Gate g) {
  gate_.store(g, std::memory_order_seq_cst);
  gate_.notify_all();
}

std::vector<ReaderTable::Txid> ReaderTable::Txids() const {
  std::vector<Txid> out;
  for (size_t i = 0; i < n_; i++) {
    Txid t = slots_[i].txid.load(std::memory_order_seq_cst);
    if (t != kFree) out.push_back(t);
  }
  return out;
}

}  // namespace ostrel::lodestack
