// The one pass of every listing: one read transaction, one cursor, one pooled
// buffer and the caller's one entry for all items.
#include "internal/db/entry.h"
#include "internal/db/layout.h"
#include "internal/db/records.h"
#include "internal/log/logger.h"
#include "sdk/kms/error.h"

namespace ostrel::internal::db {

namespace {

// Rolls the transaction back when the pass ends.
struct readTx {
  std::unique_ptr<lodestack::Tx> tx;
  ~readTx() {
    if (tx) tx->Rollback();
  }
};

}  // namespace

void runListing(const ListSource& src, std::string& key, ::google::protobuf::Message& value,
                const std::function<bool(const base::Error&)>& visit) {
  auto begun = src.store->Begin(false);
  if (!begun) {
    visit(log::NewError(begun.error(), "db: failed to open read-only transaction: {}",
                        begun.error()));
    return;
  }
  readTx rtx{std::move(*begun)};
  lodestack::Tx& tx = *rtx.tx;

  const bool enclaves = src.kind.empty();
  lodestack::Bucket* b = nullptr;
  key::SecretKey k;
  if (enclaves) {
    b = tx.Bucket(kEnclaveBucket);
    if (b == nullptr) return;
    k = src.rootKey;
  } else {
    lodestack::Bucket* e = enclaveBucket(tx, src.enclave);
    if (e == nullptr) {
      visit(sdk::kms::ErrEnclaveNotFound);
      return;
    }
    auto ek = decryptEnclaveKey(*e, src.enclave, src.rootKey);
    if (!ek) {
      visit(ek.error());
      return;
    }
    k = *ek;
    b = e->NestedBucket(src.kind);
    if (b == nullptr) return;
  }

  // The associated data of an item: a fixed prefix, the name, and for
  // enclaves the "/.meta" suffix.
  std::string ad = enclaves ? join({kEnclaveBucket, ""}) : objectPath(src.enclave, src.kind, "");
  const size_t prefix = ad.size();
  PlainBuffer buf(1024);
  lodestack::Cursor c = b->Cursor();
  for (lodestack::Item it = seek(c, src.start); it; it = c.Next()) {
    std::string_view stored;
    ad.resize(prefix);
    ad.append(*it.key);
    if (enclaves) {
      if (it.value) continue;
      lodestack::Bucket* eb = b->NestedBucket(*it.key);
      std::optional<std::string_view> meta = eb ? eb->Get(kMetaKey) : std::nullopt;
      if (!meta) continue;
      stored = *meta;
      ad.push_back('/');
      ad.append(kMetaKey);
    } else {
      if (!it.value) continue;
      stored = *it.value;
    }
    if (src.wipe != nullptr) src.wipe(value);
    if (base::Error err = readRecord(buf, k, stored, ad, src.noun, *it.key, value)) {
      visit(err);
      return;
    }
    key.assign(*it.key);
    if (!visit({})) return;
  }
}

}  // namespace ostrel::internal::db
