// The object writes that this package does not perform yet: each refuses its
// change, which leaves the database and the commit number as they were.
#include "internal/db/object_ops.h"
#include "internal/log/logger.h"

namespace ostrel::internal::db {

namespace {

base::Error pending(std::string_view op) {
  return log::NewError("db: {} is not supported by this database", op);
}

}  // namespace

base::Error createEnclave(lodestack::Tx&, std::string_view, const pellmor::kms::Enclave&,
                          const key::SecretKey&) {
  return pending("creating an enclave");
}

base::Error deleteEnclave(lodestack::Tx&, std::string_view) {
  return pending("deleting an enclave");
}

base::Error createSecretKey(lodestack::Tx&, std::string_view, std::string_view,
                            const pellmor::kms::SecretKeyVersion&, bool, const key::SecretKey&) {
  return pending("creating a secret key");
}

base::Error deleteSecretKey(lodestack::Tx&, std::string_view, std::string_view, uint32_t,
                            const key::SecretKey&) {
  return pending("deleting a secret key version");
}

base::Error deleteSecretKeyRing(lodestack::Tx&, std::string_view, std::string_view) {
  return pending("deleting a secret key");
}

base::Error createSecretKeyRing(
    lodestack::Tx&, std::string_view, std::string_view,
    const ::google::protobuf::Map<uint32_t, pellmor::kms::SecretKeyVersion>&,
    const key::SecretKey&) {
  return pending("importing a secret key ring");
}

base::Error createIdentity(lodestack::Tx&, std::string_view, std::string_view, uint32_t,
                           const pellmor::kms::Identity&, const key::SecretKey&) {
  return pending("creating an identity");
}

base::Error deleteIdentity(lodestack::Tx&, std::string_view, std::string_view,
                           const key::SecretKey&) {
  return pending("deleting an identity");
}

base::Error createPolicy(lodestack::Tx&, std::string_view, std::string_view,
                         const pellmor::kms::Policy&, const key::SecretKey&) {
  return pending("creating a policy");
}

base::Error deletePolicy(lodestack::Tx&, std::string_view, std::string_view) {
  return pending("deleting a policy");
}

base::Error assignPolicy(lodestack::Tx&, std::string_view, std::string_view, const key::SecretKey&,
                         std::string_view) {
  return pending("assigning a policy");
}

}  // namespace ostrel::internal::db
