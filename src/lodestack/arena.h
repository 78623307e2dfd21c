// Memory a transaction owns until it ends: copies of keys and values, inline
// bucket images.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace ostrel::lodestack {

// Not thread-safe; one per transaction.
class Arena {
 public:
  // A copy of s that stays put until Clear.
  std::string_view Copy(std::string_view s) {
    if (s.empty()) return {};
    uint8_t* p = Alloc(s.size());
    std::memcpy(p, s.data(), s.size());
    return {reinterpret_cast<const char*>(p), s.size()};
  }
  // n zero bytes.
  uint8_t* Zeroed(size_t n) {
    uint8_t* p = Alloc(n);
    std::memset(p, 0, n);
    return p;
  }
  void Clear() {
    blocks_.clear();
    cur_ = nullptr;
    left_ = 0;
  }

 private:
  static constexpr size_t kBlock = 64 * 1024;

  uint8_t* Alloc(size_t n) {
    if (n > kBlock / 4) {
      blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(n));
      return blocks_.back().get();
    }
    if (n > left_) {
      blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kBlock));
      cur_ = blocks_.back().get();
      left_ = kBlock;
    }
    uint8_t* p = cur_;
    cur_ += n;
    left_ -= n;
    return p;
  }

  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  uint8_t* cur_ = nullptr;
  size_t left_ = 0;
};

}  // namespace ostrel::lodestack
