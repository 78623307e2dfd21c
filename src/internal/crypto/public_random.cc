#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "internal/crypto/random.h"

namespace ostrel::internal::crypto {
namespace {

// Every draw from the platform's source costs about as much as sealing a
// kilobyte; one draw per page of bytes spreads that over many reads.
struct Page {
  uint32_t left;  // bytes of data not yet handed out, at its front
  uint8_t data[4096 - sizeof(uint32_t)];
};
static_assert(sizeof(Page) == 4096);

// One page per thread, mapped on its first read. The kernel zero-fills it in a
// forked child (MADV_WIPEONFORK), which then finds it empty and draws afresh,
// so parent and child never hand out the same bytes. Where the page cannot be
// protected so, every read goes to the source.
class ThreadPage {
 public:
  ~ThreadPage() {
    if (page_ != nullptr) munmap(page_, sizeof(Page));
    page_ = nullptr;
    unusable_ = true;
  }

  Page* get() {
    if (page_ == nullptr && !unusable_) {
      void* p =
          mmap(nullptr, sizeof(Page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) {
        unusable_ = true;
      } else if (madvise(p, sizeof(Page), MADV_WIPEONFORK) != 0) {
        munmap(p, sizeof(Page));
        unusable_ = true;
      } else {
        page_ = static_cast<Page*>(p);
      }
    }
    return page_;
  }

 private:
  Page* page_ = nullptr;
  bool unusable_ = false;
};
thread_local ThreadPage threadPage;

// Longer reads go to the source directly.
constexpr size_t kMaxAhead = 64;

}  // namespace

base::Error ReadPublicRandom(std::span<uint8_t> out) {
  Page* page = out.size() <= kMaxAhead ? threadPage.get() : nullptr;
  if (page == nullptr) return ReadRandom(out);
  if (page->left < out.size()) {
    page->left = 0;
    if (base::Error err = ReadRandom(page->data)) return err;
    page->left = sizeof page->data;
  }
  // Taken from the back of what is left, so that none goes out twice.
  page->left -= out.size();
  std::copy_n(page->data + page->left, out.size(), out.begin());
  return {};
}

}  // namespace ostrel::internal::crypto
