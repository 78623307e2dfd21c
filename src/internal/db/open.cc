// Opening a state database: create the root key and cluster information on
// first use, unseal the root key through the HSMs and reseal it for those
// without an entry, then read the cluster information and the latest commit.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "internal/assert/assert.h"
#include "internal/crypto/fips.h"
#include "internal/db/cleanse.h"
#include "internal/db/db.h"
#include "internal/db/layout.h"
#include "internal/log/logger.h"
#include "internal/protobuf/db.pb.h"
#include "internal/protobuf/marshal.h"
#include "internal/sys/binary_info.h"
#include "lodestack/bucket.h"
#include "sdk/kms/protobuf/codec.h"

namespace ostrel::internal::db {

namespace {

using HSMs = std::vector<std::shared_ptr<hsm::HSM>>;

// The options in the form the steps below use. Open fills in clock when it is unset, while random
// is handed on as given.
struct settings {
  HSMs hsms;
  std::function<base::Time()> clock;
  crypto::RandomSource random;
};

// Wipes a byte buffer that held the encoded root key when it goes.
struct wiped {
  // The declared destructor suppresses the implicit move, so moving a wiped would copy b; both
  // copies would then be wiped by their own destructors.
  base::Bytes b;
  ~wiped() { cleanse(b); }
};

// A UUID version 4 from 16 random bytes, in its 36-character text form.
base::Result<std::string> newClusterID(const crypto::RandomSource& random) {
  std::array<uint8_t, 16> u{};
  if (base::Error err = crypto::ReadRandom(random, u))
    return base::Fail(log::NewError("db: failed to generate cluster ID: {}", err));
  // The high half of byte 6 becomes 4 and the top two bits of byte 8 become 10, with the other
  // bits kept: 0xAB turns into 0x4B in byte 6, and 0xFF into 0xBF in byte 8.
  u[6] = (u[6] & 0x0F) | 0x40;
  u[8] = (u[8] & 0x3F) | 0x80;
  std::string hex;
  for (uint8_t b : u) hex += fmt::format("{:02x}", b);
  // The 32 hex digits are cut into groups of 8, 4, 4, 4 and 12.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

// Seals plaintext with h; an empty result would read as a tombstone, so it
// counts as a failure.
base::Result<base::Bytes> seal(hsm::HSM& h, const base::Context& ctx,
                               std::span<const uint8_t> plaintext) {
  auto sealed = h.Seal(ctx, plaintext);
  if (sealed && sealed->empty())
    return base::Fail(base::Error::New("HSM returned an empty sealed key"));
  return sealed;
}

// Step 1: a new database gets its root key, sealed by every HSM that can, and
// its cluster information. An existing one is left as it is.
base::Error create(lodestack::Tx& tx, const base::Context& ctx, const settings& s) {
  // The bucket, the root key record and the information are written in one transaction. An error
  // on the way keeps none of them, so a failed first open can simply be repeated.
  auto b = tx.CreateBucketIfNotExists(kClusterBucket);
  if (!b) return log::NewError("db: failed to create cluster bucket: {}", b.error());
  lodestack::Bucket& cluster = **b;
  bool hasRoot = cluster.Get(kRootKey).has_value();
  bool hasInfo = cluster.Get(kInfoKey).has_value();
  // Both records present means there is nothing to create. Just one of them is refused, because a
  // fresh root key could not decrypt information that is already there, and a root key without
  // information is not a complete database.
  if (hasRoot && hasInfo) return {};
  if (hasRoot)
    return log::NewError(
        "db: initialization failed: database contains root encryption keys but no cluster "
        "information");
  if (hasInfo)
    return log::NewError(
        "db: initialization failed: database contains cluster information but no root "
        "encryption keys");
  // This check is reached for a new database only. An existing one opened without HSMs passes
  // create and fails in unseal, where no HSM can supply the root key.
  if (s.hsms.empty()) return log::NewError("db: no HSMs provided");

  auto rootKey = key::GenerateSecretKey(key::SecretKeyType::AES256, s.random);
  if (!rootKey)
    return log::NewError("db: failed to generate root encryption key: {}", rootKey.error());
  auto encoded = rootKey->MarshalBinary();
  if (!encoded)
    return log::NewError("db: failed to encode root encryption key: {}", encoded.error());
  // From here the encoded key has an owner that wipes it on every return path, early errors
  // included.
  wiped plain{std::move(*encoded)};

  pellmor::kms::SealedRootKey record;
  for (const auto& h : s.hsms) {
    std::string name = h->Name();
    log::Debugf("Sealing root encryption key with HSM {}", name);
    auto sealed = seal(*h, ctx, plain.b);
    if (!sealed) {
      // One failing HSM does not stop the creation. It gets no entry, so unseal tries it again
      // later in the same Open.
      log::Warnf("db: failed to seal root encryption key with HSM {}: {}", name, sealed.error());
      continue;
    }
    (*record.mutable_keys())[name] = base::AsString(*sealed);
  }
  // With no entry at all, nobody could recover the root key after this process ends, so the
  // database must not be created.
  if (record.keys().empty())
    return log::NewError("db: failed to seal root encryption key with any HSM");
  auto data = sdk::kms::protobuf::EncodeBinary(record);
  if (!data)
    return log::NewError("db: failed to encode sealed root encryption keys: {}", data.error());
  if (base::Error err = cluster.Put(kRootKey, base::AsString(*data)))
    return log::NewError("db: failed to store sealed root encryption keys: {}", err);

  log::Debug("Creating cluster information");
  const auto& [build, buildErr] = sys::ReadBinaryInfo();
  if (buildErr) return buildErr;
  auto id = newClusterID(s.random);
  if (!id) return id.error();
  db::Info info{*id, build.Version, build.CommitID, s.clock(), crypto::FIPSEnabled()};
  auto infoData = protobuf::Marshal(info);
  if (!infoData)
    return log::NewError("db: failed to encode cluster information: {}", infoData.error());
  // The joined bucket and key names are bound to the ciphertext. readState has to pass the same
  // value to Decrypt, or decryption fails; changing either name makes stored information
  // unreadable.
  auto sealedInfo = rootKey->Encrypt(*infoData, base::AsBytes(join({kClusterBucket, kInfoKey})));
  if (!sealedInfo)
    return log::NewError("db: failed to encrypt cluster information: {}", sealedInfo.error());
  if (base::Error err = cluster.Put(kInfoKey, base::AsString(*sealedInfo)))
    return log::NewError("db: failed to store cluster information: {}", err);
  return {};
}

// Step 2: the root key from the first HSM that unseals it; then the record
// loses the tombstones of HSMs no longer configured and gains an entry for
// every configured HSM without one.
base::Result<key::SecretKey> unseal(lodestack::Tx& tx, const base::Context& ctx,
                                    const settings& s) {
  lodestack::Bucket* cluster = tx.Bucket(kClusterBucket);
  if (cluster == nullptr) return base::Fail(log::NewError("db: no cluster bucket found"));
  std::optional<std::string_view> stored = cluster->Get(kRootKey);
  if (!stored) return base::Fail(log::NewError("db: no sealed root encryption keys found"));
  pellmor::kms::SealedRootKey record;
  if (sdk::kms::protobuf::DecodeBinary(*stored, record))
    return base::Fail(log::NewError("db: failed to read sealed root encryption keys"));
  // This refers into record, so the removals and additions below are what writeSealedRootKey
  // stores at the end.
  auto& keys = *record.mutable_keys();

  key::SecretKey rootKey;
  bool unsealed = false;
  // The order of the configured HSMs decides who is asked first, not the order in the record. An
  // HSM without an entry, or with a tombstone, is passed over without a call to Unseal.
  for (const auto& h : s.hsms) {
    std::string name = h->Name();
    auto it = keys.find(name);
    if (it == keys.end() || it->second.empty()) continue;
    log::Debugf("Unsealing root encryption key with HSM {}", name);
    auto plain = h->Unseal(ctx, base::AsBytes(it->second));
    if (!plain) {
      log::Warnf("db: failed to unseal root encryption key with HSM {}: {}", name, plain.error());
      continue;
    }
    wiped p{std::move(*plain)};
    // A failed unseal moves on to the next HSM, but bytes that unseal and then do not decode end
    // the open at once.
    if (base::Error err = rootKey.UnmarshalBinary(p.b))
      return base::Fail(
          log::NewError("db: failed to decode root encryption key from {}: {}", name, err));
    log::Debug("Unsealed root encryption key successfully");
    unsealed = true;
    break;
  }
  if (!unsealed)
    return base::Fail(log::NewError("db: failed to unseal root encryption key with any HSM"));

  auto configured = [&](const std::string& name) {
    return std::any_of(s.hsms.begin(), s.hsms.end(),
                       [&](const auto& h) { return h->Name() == name; });
  };
  // Names are gathered first because erasing an entry would invalidate the iterator of a loop over
  // the same map. Sorting gives the log lines a stable order, which the map does not promise.
  std::vector<std::string> stale;
  for (const auto& [name, sealed] : keys)
    if (sealed.empty() && !configured(name)) stale.push_back(name);
  std::sort(stale.begin(), stale.end());
  // Once its tombstone is gone, an HSM that is configured again in a later open counts as new and
  // is sealed for. As long as it stays configured, the tombstone prevents that.
  for (const std::string& name : stale) {
    log::Debugf("Removing sealed root encryption key entry for HSM {}", name);
    keys.erase(name);
  }

  // The unsealed bytes were wiped when the loop above ended, so the key is encoded again for the
  // HSMs that lack an entry.
  auto encoded = rootKey.MarshalBinary();
  if (!encoded)
    return base::Fail(log::NewError(
        encoded.error(), "kms: failed to encode root encryption key: {}", encoded.error()));
  wiped plain{std::move(*encoded)};
  for (const auto& h : s.hsms) {
    std::string name = h->Name();
    // This also covers a name configured twice: the first pass adds the entry and the second finds
    // it.
    if (keys.contains(name)) continue;  // a tombstone counts as an entry
    log::Debugf("Sealing root encryption key with HSM {}", name);
    auto sealed = seal(*h, ctx, plain.b);
    if (!sealed) {
      log::Warnf("failed to seal root encryption key with HSM {}: {}", name, sealed.error());
      continue;
    }
    keys[name] = base::AsString(*sealed);
  }
  // The record is written on every successful pass, even when no entry was added or removed.
  if (base::Error err = writeSealedRootKey(tx, record)) return base::Fail(err);
  return rootKey;
}

// Step 3: the cluster information and the latest commit (the zero record when
// there is none yet).
base::Error readState(lodestack::Tx& tx, const key::SecretKey& rootKey, db::Info& info,
                      db::Commit& commit) {
  lodestack::Bucket* cluster = tx.Bucket(kClusterBucket);
  if (cluster == nullptr) return log::NewError("db: no cluster bucket found");
  log::Debug("Decrypting cluster information");
  std::optional<std::string_view> stored = cluster->Get(kInfoKey);
  if (!stored)
    return log::NewError("db: failed to init DB: database contains no cluster information");
  auto plain =
      rootKey.Decrypt(base::AsBytes(*stored), base::AsBytes(join({kClusterBucket, kInfoKey})));
  if (!plain)
    return log::NewError("db: failed to decrypt database cluster information: {}", plain.error());
  if (base::Error err = protobuf::Unmarshal(*plain, info))
    return log::NewError("db: failed to decode database cluster information: {}", err);

  log::Debug("Decrypting latest database commit");
  stored = cluster->Get(kCommitKey);
  // The caller's commit is left untouched, and Open passes in a default-constructed one.
  if (!stored) return {};
  auto commitPlain =
      rootKey.Decrypt(base::AsBytes(*stored), base::AsBytes(join({kClusterBucket, kCommitKey})));
  if (!commitPlain)
    return log::NewError("db: failed to decrypt latest commit: {}", commitPlain.error());
  wiped p{std::move(*commitPlain)};
  pellmor::kms::Commit msg;
  // The error is held back until the change has been cleansed, so the keys in msg are wiped on a
  // failed decode as well. UnmarshalPB runs only if the first decoding worked.
  base::Error err = sdk::kms::protobuf::DecodeBinary(p.b, msg);
  if (!err) err = commit.UnmarshalPB(msg);
  cleanse(*msg.mutable_change());  // the change's keys
  if (err) return log::NewError("db: failed to decode latest commit: {}", err);
  return {};
}

}  // namespace

// Opens the store and runs three transactions in a fixed order: create, unseal, readState. Later
// steps need what earlier ones leave behind, namely the stored records and then the root key. They
// commit separately, so a database made by create stays in the file even if a later step fails.
base::Result<std::unique_ptr<DB>> DB::Open(const base::Context& ctx, const std::string& path,
                                           const Options* options) {
  settings s;
  // Without options the HSM list is empty, which is an error for a new and an existing database
  // alike.
  if (options != nullptr) s = {options->HSMs, options->Clock, options->Random};
  if (!s.clock) s.clock = base::Time::Now;
  for (const auto& h : s.hsms) assert::Always(h != nullptr);

  lodestack::Options o;
  o.Timeout = std::chrono::seconds(3);
  o.FreelistType = std::string(lodestack::FreelistMapType);
  auto store = lodestack::DB::Open(path, 0640, &o);
  // The store's error is returned as it is, so a caller can test for lodestack::ErrTimeout when
  // another handle holds the file.
  if (!store) return base::Fail(store.error());

  key::SecretKey rootKey;
  db::Info info;
  db::Commit commit;
  base::Error err = (*store)->Update([&](lodestack::Tx& tx) { return create(tx, ctx, s); });
  if (!err) {
    err = (*store)->Update([&](lodestack::Tx& tx) -> base::Error {
      auto k = unseal(tx, ctx, s);
      if (!k) return k.error();
      // Update hands back only an error, so the key leaves through the capture. If the transaction
      // then fails, err is set and the key goes unused.
      rootKey = std::move(*k);
      return {};
    });
  }
  if (!err) {
    err = (*store)->Update([&](lodestack::Tx& tx) { return readState(tx, rootKey, info, commit); });
  }
  if (err) {
    (*store)->Close();
    return base::Fail(err);
  }

  // The DB object is built only after all three steps succeeded, so no caller sees one that is
  // partly loaded.
  std::unique_ptr<DB> db(new DB());
  db->db_ = std::move(*store);
  db->rootKey_ = std::move(rootKey);
  db->info_ = std::move(info);
  db->commit_.store(std::make_shared<const db::Commit>(std::move(commit)));
  return db;
}

}  // namespace ostrel::internal::db
