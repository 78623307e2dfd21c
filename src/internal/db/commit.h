// The commit record: the latest change applied to a database.
#pragma once

#include <cstdint>
#include <utility>

#include "base/base64.h"
#include "base/error.h"

namespace pellmor::kms {
class Commit;
}

namespace ostrel::internal::db {

// The sequence number, type and encoding of the latest applied change; the
// zero value (0, 0, empty) before the first. Change holds raw key material of
// some change types: there is no printer, and the bytes are wiped when a value
// is destroyed. A plain value.
struct Commit {
  uint64_t N = 0;
  uint32_t Type = 0;
  base::Bytes Change;

  Commit() = default;
  Commit(uint64_t n, uint32_t type, base::Bytes change)
      : N(n), Type(type), Change(std::move(change)) {}
  Commit(const Commit&) = default;
  Commit(Commit&&) noexcept = default;
  Commit& operator=(const Commit& other);
  Commit& operator=(Commit&& other) noexcept;
  ~Commit();

  // Field for field; N is stored as Num. Neither fails.
  base::Error MarshalPB(pellmor::kms::Commit& msg) const;
  base::Error UnmarshalPB(const pellmor::kms::Commit& msg);

  bool operator==(const Commit&) const = default;
};

}  // namespace ostrel::internal::db
