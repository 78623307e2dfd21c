#include "internal/sys/unwind.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unwind.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>

// The fast walk reads x86-64 frames and finds their call frame information
// through the C library's object lookup; elsewhere every walk is slow.
#if defined(__x86_64__) && defined(__linux__) && defined(DLFO_STRUCT_HAS_EH_DBASE)
#define OSTREL_FAST_UNWIND 1
#else
#define OSTREL_FAST_UNWIND 0
#endif

namespace ostrel::internal::sys::detail {
namespace {

#if OSTREL_FAST_UNWIND
// Return addresses get the rule of the call instruction one byte before them.
// The fast walk knows the x86-64 System V frame: the caller's stack pointer
// is the frame's CFA, the return address lies at CFA-8, and the frame pointer
// (rbp) is the only other register a CFA is ever computed from.
constexpr uint64_t kRegBP = 6, kRegSP = 7, kRegRA = 16;

// How one frame gives its caller's registers, packed into 64 bits.
struct Rule {
  enum BP : uint8_t { kSame, kSaved, kLost };
  enum Flag : uint8_t { kWalkable = 1, kCfaBP = 2, kEnd = 4 };
  int32_t cfaOff = 0;  // CFA = the CFA register (rsp, or rbp with kCfaBP) + cfaOff
  int16_t bpOff = 0;   // kSaved: the caller's rbp is at CFA + bpOff
  uint8_t bp = kSame;
  // kWalkable: the fast walk can pass this frame; kEnd: the outermost frame
  // (its return address is undefined).
  uint8_t flags = 0;

  bool is(Flag f) const { return flags & f; }
  uint64_t pack() const { return std::bit_cast<uint64_t>(*this); }
  static Rule unpack(uint64_t v) { return std::bit_cast<Rule>(v); }
};
static_assert(sizeof(Rule) == 8);

// ---- Reading call frame information (.eh_frame_hdr, .eh_frame) ----

struct Reader {
  const uint8_t* p;
  const uint8_t* end;

  bool has(size_t n) const { return static_cast<size_t>(end - p) >= n; }
  template <class T>
  bool fixed(T& out) {
    if (!has(sizeof(T))) return false;
    std::memcpy(&out, p, sizeof(T));
    p += sizeof(T);
    return true;
  }
  bool u8(uint8_t& out) { return fixed(out); }
  bool uleb(uint64_t& out) {
    out = 0;
    for (unsigned shift = 0; p < end; shift += 7) {
      uint8_t b = *p++;
      if (shift < 64) out |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool sleb(int64_t& out) {
    uint64_t v = 0;
    unsigned shift = 0;
    uint8_t b = 0;
    do {
      if (p >= end) return false;
      b = *p++;
      if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
      shift += 7;
    } while (b & 0x80);
    if (shift < 64 && (b & 0x40)) v |= ~uint64_t{0} << shift;
    out = static_cast<int64_t>(v);
    return true;
  }
  bool skip(uint64_t n) {
    if (!has(n)) return false;
    p += n;
    return true;
  }
  // A pointer in the DW_EH_PE encoding enc: absolute, relative to where it is
  // stored, or relative to datarel.
  bool pointer(uint8_t enc, uintptr_t datarel, uintptr_t& out) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    uint64_t v = 0;
    switch (enc & 0x0f) {
      case 0x00:
      case 0x04:
      case 0x0c: {
        uint64_t x;
        if (!fixed(x)) return false;
        v = x;
        break;
      }
      case 0x01:
        if (!uleb(v)) return false;
        break;
      case 0x02: {
        uint16_t x;
        if (!fixed(x)) return false;
        v = x;
        break;
      }
      case 0x03: {
        uint32_t x;
        if (!fixed(x)) return false;
        v = x;
        break;
      }
      case 0x09: {
        int64_t x;
        if (!sleb(x)) return false;
        v = static_cast<uint64_t>(x);
        break;
      }
      case 0x0a: {
        int16_t x;
        if (!fixed(x)) return false;
        v = static_cast<uint64_t>(static_cast<int64_t>(x));
        break;
      }
      case 0x0b: {
        int32_t x;
        if (!fixed(x)) return false;
        v = static_cast<uint64_t>(static_cast<int64_t>(x));
        break;
      }
      default:
        return false;
    }
    switch (enc & 0x70) {
      case 0x00:
        break;
      case 0x10:
        v += at;
        break;
      case 0x30:
        if (datarel == 0) return false;
        v += datarel;
        break;
      default:
        return false;
    }
    if (enc & 0x80) return false;  // indirect: never used for code addresses
    out = static_cast<uintptr_t>(v);
    return true;
  }
};

// The FDE that covers pc, found through the binary search table of the
// object's .eh_frame_hdr.
const uint8_t* findFDE(uintptr_t pc) {
  dl_find_object obj;
  if (_dl_find_object(reinterpret_cast<void*>(pc), &obj) != 0 || !obj.dlfo_eh_frame) return nullptr;
  const auto* hdr = static_cast<const uint8_t*>(obj.dlfo_eh_frame);
  // version 1; the table of (start, FDE) pairs as 4-byte offsets from hdr
  if (hdr[0] != 1 || hdr[3] != 0x3b) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(hdr);
  Reader r{hdr + 4, hdr + 4 + 32};
  uintptr_t ehFrame = 0, count = 0;
  if (!r.pointer(hdr[1], base, ehFrame) || !r.pointer(hdr[2], base, count) || count == 0)
    return nullptr;
  const uint8_t* table = r.p;
  auto entry = [&](size_t i, size_t k) {
    int32_t v;
    std::memcpy(&v, table + 8 * i + 4 * k, 4);
    return base + static_cast<intptr_t>(v);
  };
  if (pc < entry(0, 0)) return nullptr;
  size_t lo = 0, hi = count;  // the last start <= pc lies in [lo, hi)
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    if (entry(mid, 0) <= pc) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return reinterpret_cast<const uint8_t*>(entry(lo, 1));
}

// The rule of one register as far as the walk needs it.
struct RegRule {
  enum How : uint8_t { kSame, kUndefined, kOffset, kOther };
  How how = kSame;
  int64_t off = 0;
};

struct Row {
  uint64_t cfaReg = kRegSP;
  int64_t cfaOff = 0;
  bool cfaExpr = false;
  RegRule bp, sp, ra;

  RegRule* reg(uint64_t r) {
    if (r == kRegBP) return &bp;
    if (r == kRegSP) return &sp;
    if (r == kRegRA) return &ra;
    return nullptr;  // a register that no CFA of ours is computed from
  }
  const RegRule* reg(uint64_t r) const { return const_cast<Row*>(this)->reg(r); }
};

struct CIE {
  uint64_t codeAlign = 1;
  int64_t dataAlign = 1;
  uint8_t fdeEnc = 0;
  bool augZ = false;
  Reader program{nullptr, nullptr};
};

bool parseCIE(const uint8_t* at, CIE& cie) {
  uint32_t len;
  std::memcpy(&len, at, 4);
  if (len == 0 || len == 0xffffffff) return false;
  Reader r{at + 4, at + 4 + len};
  uint32_t id;
  uint8_t version;
  if (!r.fixed(id) || id != 0 || !r.u8(version) || (version != 1 && version != 3)) return false;
  const char* aug = reinterpret_cast<const char*>(r.p);
  size_t augLen = ::strnlen(aug, static_cast<size_t>(r.end - r.p));
  if (!r.skip(augLen + 1)) return false;
  if (!r.uleb(cie.codeAlign) || !r.sleb(cie.dataAlign)) return false;
  uint64_t raReg;
  if (version == 1) {
    uint8_t b;
    if (!r.u8(b)) return false;
    raReg = b;
  } else if (!r.uleb(raReg)) {
    return false;
  }
  if (raReg != kRegRA) return false;
  if (augLen > 0) {
    if (aug[0] != 'z') return false;
    cie.augZ = true;
    uint64_t n;
    if (!r.uleb(n) || !r.has(n)) return false;
    Reader a{r.p, r.p + n};
    for (const char* c = aug + 1; *c; ++c) {
      if (*c == 'R') {
        if (!a.u8(cie.fdeEnc)) return false;
      } else if (*c == 'L') {
        if (!a.skip(1)) return false;
      } else if (*c == 'P') {
        uint8_t enc;
        uintptr_t personality;
        // Only the size matters: read it as absolute, never dereferenced.
        if (!a.u8(enc) || !a.pointer(enc & 0x0f, 0, personality)) return false;
      } else {
        return false;  // 'S' (a signal frame) and anything unknown
      }
    }
    r.p += n;
  }
  cie.program = r;
  return true;
}

// Runs a CFA program on row up to the row that holds at target; loc is the
// address where the program starts (for the CIE's initial program, which
// has no advances, 0). initial is the CIE's row for DW_CFA_restore.
bool runProgram(Reader r, uintptr_t loc, uintptr_t target, const CIE& cie, const Row* initial,
                Row& row) {
  constexpr size_t kStates = 8;
  Row saved[kStates];
  size_t depth = 0;
  auto advance = [&](uint64_t delta) {
    loc += delta * cie.codeAlign;
    return loc <= target;
  };
  auto restore = [&](uint64_t reg) {
    RegRule* x = row.reg(reg);
    if (x) *x = initial ? *initial->reg(reg) : RegRule{};
  };
  auto setOffset = [&](uint64_t reg, int64_t off) {
    if (RegRule* x = row.reg(reg)) *x = {RegRule::kOffset, off};
  };
  auto setHow = [&](uint64_t reg, RegRule::How how) {
    if (RegRule* x = row.reg(reg)) *x = {how, 0};
  };
  while (r.p < r.end) {
    uint8_t op = *r.p++;
    uint64_t a = 0, b = 0;
    int64_t s = 0;
    switch (op & 0xc0) {
      case 0x40:
        if (!advance(op & 0x3f)) return true;
        continue;
      case 0x80:
        if (!r.uleb(a)) return false;
        setOffset(op & 0x3f, static_cast<int64_t>(a) * cie.dataAlign);
        continue;
      case 0xc0:
        restore(op & 0x3f);
        continue;
    }
    switch (op) {
      case 0x00:  // nop
        break;
      case 0x01: {  // set_loc
        uintptr_t to;
        if (!r.pointer(cie.fdeEnc, 0, to)) return false;
        loc = to;
        if (loc > target) return true;
        break;
      }
      case 0x02: {
        uint8_t d;
        if (!r.fixed(d)) return false;
        if (!advance(d)) return true;
        break;
      }
      case 0x03: {
        uint16_t d;
        if (!r.fixed(d)) return false;
        if (!advance(d)) return true;
        break;
      }
      case 0x04: {
        uint32_t d;
        if (!r.fixed(d)) return false;
        if (!advance(d)) return true;
        break;
      }
      case 0x05:  // offset_extended
        if (!r.uleb(a) || !r.uleb(b)) return false;
        setOffset(a, static_cast<int64_t>(b) * cie.dataAlign);
        break;
      case 0x06:  // restore_extended
        if (!r.uleb(a)) return false;
        restore(a);
        break;
      case 0x07:  // undefined
        if (!r.uleb(a)) return false;
        setHow(a, RegRule::kUndefined);
        break;
      case 0x08:  // same_value
        if (!r.uleb(a)) return false;
        setHow(a, RegRule::kSame);
        break;
      case 0x09:  // register
        if (!r.uleb(a) || !r.uleb(b)) return false;
        setHow(a, RegRule::kOther);
        break;
      case 0x0a:  // remember_state
        if (depth == kStates) return false;
        saved[depth++] = row;
        break;
      case 0x0b:  // restore_state
        if (depth == 0) return false;
        row = saved[--depth];
        break;
      case 0x0c:  // def_cfa
        if (!r.uleb(a) || !r.uleb(b)) return false;
        row.cfaReg = a, row.cfaOff = static_cast<int64_t>(b), row.cfaExpr = false;
        break;
      case 0x0d:  // def_cfa_register
        if (!r.uleb(a)) return false;
        row.cfaReg = a, row.cfaExpr = false;
        break;
      case 0x0e:  // def_cfa_offset
        if (!r.uleb(a)) return false;
        row.cfaOff = static_cast<int64_t>(a);
        break;
      case 0x0f:  // def_cfa_expression
        if (!r.uleb(a) || !r.skip(a)) return false;
        row.cfaExpr = true;
        break;
      case 0x10:  // expression
        if (!r.uleb(a) || !r.uleb(b) || !r.skip(b)) return false;
        setHow(a, RegRule::kOther);
        break;
      case 0x11:  // offset_extended_sf
        if (!r.uleb(a) || !r.sleb(s)) return false;
        setOffset(a, s * cie.dataAlign);
        break;
      case 0x12:  // def_cfa_sf
        if (!r.uleb(a) || !r.sleb(s)) return false;
        row.cfaReg = a, row.cfaOff = s * cie.dataAlign, row.cfaExpr = false;
        break;
      case 0x13:  // def_cfa_offset_sf
        if (!r.sleb(s)) return false;
        row.cfaOff = s * cie.dataAlign;
        break;
      case 0x14:  // val_offset
        if (!r.uleb(a) || !r.uleb(b)) return false;
        setHow(a, RegRule::kOther);
        break;
      case 0x15:  // val_offset_sf
        if (!r.uleb(a) || !r.sleb(s)) return false;
        setHow(a, RegRule::kOther);
        break;
      case 0x16:  // val_expression
        if (!r.uleb(a) || !r.uleb(b) || !r.skip(b)) return false;
        setHow(a, RegRule::kOther);
        break;
      case 0x2e:  // GNU_args_size: only landing pads care
        if (!r.uleb(a)) return false;
        break;
      case 0x2f:  // GNU_negative_offset_extended
        if (!r.uleb(a) || !r.uleb(b)) return false;
        setOffset(a, -static_cast<int64_t>(b) * cie.dataAlign);
        break;
      default:
        return false;
    }
  }
  return true;
}

// The rule at target, an address inside a function: the call instruction
// for a return address, the exact instruction for the walk's own frame.
Rule computeRule(uintptr_t target) {
  Rule no;  // not walkable
  const uint8_t* fde = findFDE(target);
  if (!fde) return no;
  uint32_t len, ciePtr;
  std::memcpy(&len, fde, 4);
  if (len == 0 || len == 0xffffffff) return no;
  std::memcpy(&ciePtr, fde + 4, 4);
  if (ciePtr == 0) return no;
  CIE cie;
  if (!parseCIE(fde + 4 - ciePtr, cie)) return no;
  Reader r{fde + 8, fde + 4 + len};
  uintptr_t begin, range;
  if (!r.pointer(cie.fdeEnc, 0, begin) || !r.pointer(cie.fdeEnc & 0x0f, 0, range)) return no;
  if (target < begin || target - begin >= range) return no;
  if (cie.augZ) {
    uint64_t n;
    if (!r.uleb(n) || !r.skip(n)) return no;
  }
  Row initial;
  if (!runProgram(cie.program, 0, UINTPTR_MAX, cie, nullptr, initial)) return no;
  Row row = initial;
  if (!runProgram(r, begin, target, cie, &initial, row)) return no;

  if (row.cfaExpr || (row.cfaReg != kRegSP && row.cfaReg != kRegBP)) return no;
  if (row.cfaOff < INT32_MIN || row.cfaOff > INT32_MAX) return no;
  if (row.sp.how != RegRule::kSame) return no;
  Rule out;
  out.cfaOff = static_cast<int32_t>(row.cfaOff);
  if (row.cfaReg == kRegBP) out.flags |= Rule::kCfaBP;
  if (row.ra.how == RegRule::kUndefined) {
    out.flags |= Rule::kEnd;
  } else if (row.ra.how != RegRule::kOffset || row.ra.off != -8) {
    return no;
  }
  switch (row.bp.how) {
    case RegRule::kSame:
      out.bp = Rule::kSame;
      break;
    case RegRule::kOffset:
      if (row.bp.off < INT16_MIN || row.bp.off > INT16_MAX) return no;
      out.bp = Rule::kSaved;
      out.bpOff = static_cast<int16_t>(row.bp.off);
      break;
    default:
      out.bp = Rule::kLost;  // fine unless a CFA above is computed from it
  }
  out.flags |= Rule::kWalkable;
  return out;
}

// ---- The rule cache ----

// Insert-only open addressing: a slot's key is set once, after its rule, so
// a reader that sees the key sees the rule. A full table just stops
// caching. Code is never unloaded while it logs, so an address keeps its
// rule for the life of the process.
constexpr size_t kSlots = 8192, kProbes = 16;
struct Slot {
  std::atomic<uint64_t> key{0};
  std::atomic<uint64_t> rule{0};
};
Slot g_slots[kSlots];
std::mutex g_insertMu;  // inserts only; never waited for (safe after fork)

size_t slotOf(uintptr_t target) {
  return static_cast<size_t>((target * 0x9E3779B97F4A7C15ull) >> 51) & (kSlots - 1);
}

Rule ruleAt(uintptr_t target) {
  const size_t h = slotOf(target);
  for (size_t i = 0; i < kProbes; ++i) {
    Slot& s = g_slots[(h + i) & (kSlots - 1)];
    uint64_t k = s.key.load(std::memory_order_acquire);
    if (k == target) return Rule::unpack(s.rule.load(std::memory_order_relaxed));
    if (k == 0) break;
  }
  Rule r = computeRule(target);
  std::unique_lock lock(g_insertMu, std::try_to_lock);
  if (!lock) return r;
  for (size_t i = 0; i < kProbes; ++i) {
    Slot& s = g_slots[(h + i) & (kSlots - 1)];
    uint64_t k = s.key.load(std::memory_order_relaxed);
    if (k == target) break;
    if (k == 0) {
      s.rule.store(r.pack(), std::memory_order_relaxed);
      s.key.store(target, std::memory_order_release);
      break;
    }
  }
  return r;
}

// The calling thread's stack ends below hi; a walk that leaves
// [stack pointer, hi) has gone wrong and stops.
struct StackBounds {
  uintptr_t lo = 0, hi = 0;
};
thread_local StackBounds t_stack;

bool stackBounds(StackBounds& out) {
  if (t_stack.hi == 0) {
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return false;
    void* addr = nullptr;
    size_t size = 0;
    int err = ::pthread_attr_getstack(&attr, &addr, &size);
    ::pthread_attr_destroy(&attr);
    if (err != 0 || size == 0) return false;
    t_stack.lo = reinterpret_cast<uintptr_t>(addr);
    t_stack.hi = t_stack.lo + size;
  }
  out = t_stack;
  return true;
}

#endif  // OSTREL_FAST_UNWIND

struct SlowWalk {
  uintptr_t self;  // the return address into unwindSlow's caller
  size_t skip;
  std::span<uintptr_t> pcs;
  size_t out = 0;
  size_t seen = 0;
  bool found = false;
};

_Unwind_Reason_Code onFrame(_Unwind_Context* ctx, void* arg) {
  auto* w = static_cast<SlowWalk*>(arg);
  uintptr_t ip = _Unwind_GetIP(ctx);
  if (ip == 0) return _URC_END_OF_STACK;
  if (!w->found) {
    // The unwinder's own frames and ours come first.
    if (ip != w->self) return ++w->seen > 8 ? _URC_END_OF_STACK : _URC_NO_REASON;
    w->found = true;
  }
  if (w->skip > 0) {
    --w->skip;
    return _URC_NO_REASON;
  }
  w->pcs[w->out++] = ip;
  return w->out == w->pcs.size() ? _URC_END_OF_STACK : _URC_NO_REASON;
}

}  // namespace

__attribute__((noinline, no_sanitize("address", "thread"))) size_t unwindFast(
    size_t skip, std::span<uintptr_t> pcs, bool& ok) {
  ok = false;
#if OSTREL_FAST_UNWIND
  if (pcs.empty()) {
    ok = true;
    return 0;
  }
  StackBounds stack;
  uintptr_t pc, sp, bp;
  // This frame's registers at one instruction, whose rule starts the walk.
  asm volatile(
      "1:\n\t"
      "mov %%rbp, %2\n\t"
      "mov %%rsp, %1\n\t"
      "lea 1b(%%rip), %0"
      : "=r"(pc), "=r"(sp), "=r"(bp));
  if (!stackBounds(stack) || sp < stack.lo || sp >= stack.hi) return 0;
  bool bpKnown = true, isReturn = false;
  size_t out = 0;
  for (size_t frame = 0;; ++frame) {
    Rule r = ruleAt(isReturn ? pc - 1 : pc);
    if (!r.is(Rule::kWalkable)) return 0;
    if (r.is(Rule::kEnd)) break;
    const bool fromBP = r.is(Rule::kCfaBP);
    if (fromBP && !bpKnown) return 0;
    uintptr_t cfa = (fromBP ? bp : sp) + static_cast<uintptr_t>(static_cast<intptr_t>(r.cfaOff));
    if (cfa < sp + 8 || cfa > stack.hi) return 0;
    uintptr_t ra = *reinterpret_cast<const uintptr_t*>(cfa - 8);
    if (r.bp == Rule::kSaved) {
      uintptr_t at = cfa + static_cast<uintptr_t>(static_cast<intptr_t>(r.bpOff));
      if (at < sp || at > stack.hi - 8) return 0;
      bp = *reinterpret_cast<const uintptr_t*>(at);
    } else if (r.bp == Rule::kLost) {
      bpKnown = false;
    }
    sp = cfa;
    pc = ra;
    isReturn = true;
    if (pc == 0) break;
    if (frame >= skip) {
      pcs[out++] = pc;
      if (out == pcs.size()) break;
    }
  }
  ok = true;
  return out;
#else
  (void)skip, (void)pcs;
  return 0;
#endif
}

__attribute__((noinline)) size_t unwindSlow(size_t skip, std::span<uintptr_t> pcs) {
  if (pcs.empty()) return 0;
  SlowWalk w{
      reinterpret_cast<uintptr_t>(__builtin_extract_return_addr(__builtin_return_address(0))), skip,
      pcs};
  _Unwind_Backtrace(onFrame, &w);
  asm volatile("" ::: "memory");  // keep this frame: no tail call
  return w.out;
}

}  // namespace ostrel::internal::sys::detail
