/*
 * Checks, lists and edits the sealed root keys of a state database by opening its file directly in
 * the page store. Verify and ListSealedKeys take a read-only handle and run a View.
 * RemoveSealedKey first runs ListSealedKeys as a probe, then opens the file again for writing and
 * changes the record in one Update. The outcome of the work passes through closeAfter, so the file
 * is released before the caller sees it.
 */
#include "internal/db/offline.h"

#include "internal/db/layout.h"
#include "internal/db/sealed_root_key.h"
#include "internal/log/logger.h"
#include "lodestack/db.h"

namespace ostrel::internal::db {

namespace {

base::Result<std::unique_ptr<lodestack::DB>> openReadOnly(const std::string& path) {
  lodestack::Options o;
  o.Timeout = std::chrono::seconds(3);
  o.ReadOnly = true;
  auto store = lodestack::DB::Open(path, 0640, &o);
  if (!store)
    return base::Fail(base::Wrapf(store.error(), "db: failed to open database: {}", store.error()));
  return store;
}

// The first error of the work, else the close's.
base::Error closeAfter(lodestack::DB& store, base::Error err) {
  base::Error closeErr = store.Close();
  return err ? err : closeErr;
}

}  // namespace

base::Error Verify(const std::string& path) {
  auto store = openReadOnly(path);
  if (!store) return store.error();
  // A received file is checked whole: damage that reads correctly could
  // still make a later write free pages in use.
  if (base::Error err = (*store)->Check())
    return closeAfter(**store, base::Wrapf(err, "db: {}", err.Message()));
  base::Error err = (*store)->View([](lodestack::Tx& tx) -> base::Error {
    lodestack::Bucket* cluster = tx.Bucket(kClusterBucket);
    if (cluster == nullptr) return base::Error::New("db: no cluster information found");
    // Only presence is tested: a root key record holding just "x" passes here, because nothing is
    // decoded.
    if (!cluster->Get(kRootKey))
      return base::Error::New("db: no sealed root encryption keys found");
    if (!cluster->Get(kInfoKey)) return base::Error::New("db: no cluster information found");
    return {};
  });
  return closeAfter(**store, err);
}

base::Result<std::map<std::string, base::Bytes>> ListSealedKeys(const std::string& path) {
  auto store = openReadOnly(path);
  if (!store) return base::Fail(store.error());
  std::map<std::string, base::Bytes> keys;
  base::Error err = (*store)->View([&](lodestack::Tx& tx) -> base::Error {
    auto record = readSealedRootKey(tx);
    if (!record) return record.error();
    // The bytes are copied because record dies with the lambda, while keys outlives the
    // transaction.
    for (const auto& [name, sealed] : record->keys())
      if (!sealed.empty()) keys.emplace(name, base::Bytes(sealed.begin(), sealed.end()));
    return {};
  });
  // A failed close also counts as failure, and the keys gathered by then are dropped.
  if (base::Error e = closeAfter(**store, err)) return base::Fail(e);
  return keys;
}

base::Error RemoveSealedKey(const std::string& path, std::string_view name) {
  // A writable open turns an empty file into a new database: look first.
  if (auto keys = ListSealedKeys(path); !keys) return keys.error();
  lodestack::Options o;
  o.Timeout = std::chrono::seconds(3);
  o.FreelistType = std::string(lodestack::FreelistMapType);
  auto store = lodestack::DB::Open(path, 0640, &o);
  if (!store) return log::NewError(store.error(), "db: failed to open database: {}", store.error());
  base::Error err = (*store)->Update([&](lodestack::Tx& tx) -> base::Error {
    auto record = readSealedRootKey(tx);
    if (!record) return record.error();
    // Returning here skips the write, so the stored record stays as it was when name is unknown,
    // already a tombstone or the last sealed key.
    if (base::Error e = removeSealedKey(*record, name)) return e;
    return writeSealedRootKey(tx, *record);
  });
  return closeAfter(**store, err);
}

}  // namespace ostrel::internal::db
