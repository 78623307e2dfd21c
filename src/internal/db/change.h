// The 14 replicated change types. Every state change of a node is one of them;
// a change is its message of package pellmor.kms.rpc plus the rule that
// applies it to the database. Its binary encoding is what the commit record,
// replication and forwarding carry.
//
// Changes carry raw key material (enclave keys, key versions): never print or
// log a change or its encoding.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "base/error.h"
#include "internal/protobuf/rpc.pb.h"
#include "key/secret_key.h"
#include "lodestack/tx.h"

namespace ostrel::internal::db {

namespace rpc = ::pellmor::kms::rpc;

class Change {
 public:
  virtual ~Change() = default;

  // The type number, 1 to 14; the same on every node.
  virtual uint32_t Type() const = 0;
  // Makes the change inside tx, a write transaction; an error means the
  // whole transaction is rolled back. A malformed change is refused with an
  // error: changes also arrive from peers.
  virtual base::Error Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const = 0;
  // The change's message, to encode or to decode into.
  virtual ::google::protobuf::Message& Message() = 0;
  virtual const ::google::protobuf::Message& Message() const = 0;
};

// A change type: the message M (filled by the caller through Msg) and the
// type number N.
template <class M, uint32_t N>
class ChangeOf : public Change {
 public:
  static constexpr uint32_t kType = N;

  ChangeOf() = default;
  explicit ChangeOf(M msg) : Msg(std::move(msg)) {}

  uint32_t Type() const final { return N; }
  ::google::protobuf::Message& Message() final { return Msg; }
  const ::google::protobuf::Message& Message() const final { return Msg; }

  M Msg;
};

// Membership lives in the cluster layer: these two only take a commit number.
class AddNode final : public ChangeOf<rpc::AddNode, 1> {
 public:
  using ChangeOf::ChangeOf;
  base::Error Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const override;
};

class RemoveNode final : public ChangeOf<rpc::RemoveNode, 2> {
 public:
  using ChangeOf::ChangeOf;
  base::Error Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const override;
};

class CreateEnclave final : public ChangeOf<rpc::CreateEnclave, 3> {
 public:
  using ChangeOf::ChangeOf;
  base::Error Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const override;
};

class DeleteEnclave final : public ChangeOf<rpc::DeleteEnclave, 4> {
 public:
  using ChangeOf::ChangeOf;
  base::Error Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const override;
};

class CreateSecretKey final : public ChangeOf<rpc::CreateSecretKey, 5> {
 public:
  using ChangeOf::ChangeOf;
  base::Error Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const override;
};

class DeleteSecretKey final : public ChangeOf<rpc::DeleteSecretKey, 6> {
 public:
  using ChangeOf::ChangeOf;
  base::Error Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const override;
};

class CreateIdentity final : public ChangeOf<rpc::CreateIdentity, 7> {
 public:
  using ChangeOf::ChangeOf;
  base::Error Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const override;
};

class DeleteIdentity final : public ChangeOf<rpc::DeleteIdentity, 8> {
 public:
  using ChangeOf::ChangeOf;
  base::Error Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const override;
};

class CreatePolicy final : public ChangeOf<rpc::CreatePolicy, 9> {
 public:
  using ChangeOf::ChangeOf;
  base::Error Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const override;
};

class DeletePolicy final : public ChangeOf<rpc::DeletePolicy, 10> {
 public:
  using ChangeOf::ChangeOf;
  base::Error Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const override;
};

class AssignPolicy final : public ChangeOf<rpc::AssignPolicy, 11> {
 public:
  using ChangeOf::ChangeOf;
  base::Error Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const override;
};

// Sets one HSM's sealed root-key entry.
class AddHSM final : public ChangeOf<rpc::AddHSM, 12> {
 public:
  using ChangeOf::ChangeOf;
  base::Error Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const override;
};

// Turns one HSM's entry into a tombstone; never the last sealed key.
class RemoveHSM final : public ChangeOf<rpc::RemoveHSM, 13> {
 public:
  using ChangeOf::ChangeOf;
  base::Error Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const override;
};

class CreateSecretKeyRing final : public ChangeOf<rpc::CreateSecretKeyRing, 14> {
 public:
  using ChangeOf::ChangeOf;
  base::Error Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const override;
};

// A new, empty change of that type number, or nullptr for 0 and numbers above
// 14. A receiver decodes the encoding into its Message() and applies it.
std::unique_ptr<Change> ChangeTypeOf(uint32_t type);

}  // namespace ostrel::internal::db
