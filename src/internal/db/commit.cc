/*
 * Copies, moves and converts commit records, wiping a record's old change bytes before they are
 * overwritten or released.
 */
#include "internal/db/commit.h"

#include "internal/db/cleanse.h"
#include "internal/protobuf/db.pb.h"

namespace ostrel::internal::db {

Commit& Commit::operator=(const Commit& other) {
  // Without this test a self-assignment would wipe the change before copying it.
  if (this != &other) {
    cleanse(Change);
    N = other.N;
    Type = other.Type;
    Change = other.Change;
  }
  return *this;
}

Commit& Commit::operator=(Commit&& other) noexcept {
  if (this != &other) {
    cleanse(Change);
    N = other.N;
    Type = other.Type;
    Change = std::move(other.Change);
    // Leaves the source with no change bytes; its N and Type stay as they were.
    other.Change.clear();
  }
  return *this;
}

Commit::~Commit() { cleanse(Change); }

base::Error Commit::MarshalPB(pellmor::kms::Commit& msg) const {
  msg.set_num(N);
  msg.set_type(Type);
  // In place, not through set_change's temporary: the change holds keys.
  std::string* c = msg.mutable_change();
  // A reused message may hold an earlier change, which assign could shorten or release unwiped.
  cleanse(*c);
  c->assign(reinterpret_cast<const char*>(Change.data()), Change.size());
  return {};
}

base::Error Commit::UnmarshalPB(const pellmor::kms::Commit& msg) {
  N = msg.num();
  Type = msg.type();
  cleanse(Change);
  Change.assign(msg.change().begin(), msg.change().end());
  return {};
}

}  // namespace ostrel::internal::db
