// Listings of the state database: one-pass sequences of entries, each pass in
// a read transaction of its own.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "internal/protobuf/db.pb.h"
#include "key/secret_key.h"
#include "lodestack/db.h"

namespace ostrel::internal::db {

// One item of a listing: the name a record is stored under and the decrypted
// record. A pass fills one Entry again for every item.
template <class T>
struct Entry {
  std::string Key;
  T Value;
};

// What a listing walks: the store, the root key as it was when the listing was
// made, the bucket of the kind and where to start.
struct ListSource {
  std::shared_ptr<lodestack::DB> store;
  key::SecretKey rootKey;
  // Empty for the enclaves themselves.
  std::string enclave;
  // "key", "policy" or "identity"; empty for the enclaves.
  std::string_view kind;
  // The record's name in error texts ("secret key ring").
  std::string_view noun;
  std::string start;
  // Wipes key bytes that a decoded record holds.
  void (*wipe)(::google::protobuf::Message&) = nullptr;
};

// Runs one pass over src: decodes each item into value, sets key, and calls
// visit with no error; on a failure calls visit once with it and stops. Stops
// when visit answers false. The transaction is ended on every way out.
void runListing(const ListSource& src, std::string& key, ::google::protobuf::Message& value,
                const std::function<bool(const base::Error&)>& visit);

// A one-pass sequence of (entry, error) pairs. Running it with a visitor opens
// a read transaction, which stays open while the visitor runs and ends when
// the pass ends (the keys run out, an error was visited, or the visitor
// answered false). The sequence keeps the store alive; after the database is
// closed a pass visits one error.
//
// The visitor is called as visit(&entry, {}) for each item, in byte order of
// the names from the first name not less than the start name, and as
// visit(nullptr, err) once for a failure, after which the pass ends whatever
// it answers. It sees the same Entry every time: what it keeps it copies (or
// moves out) before it returns. It must not wait for a write of the database,
// nor begin another transaction on the same thread (a write that grows the
// file waits for every open read).
//
// A Seq may be run any number of times, from any thread; each run sees the
// state of the last write committed before it began.
template <class T>
class Seq {
 public:
  explicit Seq(ListSource src) : src_(std::move(src)) {}

  template <class Visit>
  void operator()(Visit&& visit) const {
    Entry<T> e;
    runListing(src_, e.Key, e.Value, [&](const base::Error& err) -> bool {
      if (err) {
        visit(static_cast<Entry<T>*>(nullptr), err);
        return false;
      }
      return visit(&e, err);
    });
    if (src_.wipe != nullptr) src_.wipe(e.Value);
  }

 private:
  ListSource src_;
};

// An identity with the policy it names, if it is a User with a policy.
struct IdentityAndPolicy {
  pellmor::kms::Identity Identity;
  std::optional<pellmor::kms::Policy> Policy;
};

}  // namespace ostrel::internal::db
