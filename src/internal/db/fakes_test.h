// Test doubles and helpers shared by the package's tests: HSMs whose seals and
// unseals can be made to fail, a log recorder, temporary files and a reader
// of a database file's decrypted contents.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hsm/hsm.h"
#include "internal/db/db.h"
#include "internal/db/layout.h"
#include "internal/log/logger.h"
#include "internal/protobuf/db.pb.h"
#include "internal/protobuf/marshal.h"
#include "key/secret_key.h"
#include "lodestack/lodestack.h"
#include "sdk/kms/protobuf/codec.h"

namespace ostrel::internal::db::testing {

// An HSM that seals under a key of its own, bound to its name. Copies made
// with Twin share the key, as two nodes configured with one HSM would.
class FakeHSM final : public hsm::HSM {
 public:
  // Each fake gets a fresh random key, so a second one built with the same name cannot open the
  // first one's seals. Use Twin for that.
  explicit FakeHSM(std::string name)
      : name_(std::move(name)),
        key_(std::make_shared<key::SecretKey>(
            key::GenerateSecretKey(key::SecretKeyType::AES256).value())) {}

  // The key made by the constructor is replaced with the shared one. Switches and counters are not
  // shared, so a twin can be made to fail on its own.
  std::shared_ptr<FakeHSM> Twin() const {
    auto t = std::make_shared<FakeHSM>(name_);
    t->key_ = key_;
    return t;
  }

  // The key is kept, so a fake still works after a database has closed it.
  base::Error Close() override { return {}; }
  std::string Name() const override { return name_; }
  base::Result<mtls::PrivateKey> PrivateKey(const base::Context&,
                                            std::span<const uint8_t>) override {
    return base::Fail(base::Error::New("fake: no private keys"));
  }
  // The call is counted before any switch is looked at, so failed attempts count as well. failSeal
  // wins over sealEmpty. The name goes in as associated data, so bytes sealed under one name do
  // not open under another.
  base::Result<base::Bytes> Seal(const base::Context&, std::span<const uint8_t> pt) override {
    ++seals;
    if (failSeal) return base::Fail(base::Error::New("fake: seal failed"));
    if (sealEmpty) return base::Bytes{};
    return key_->Encrypt(pt, base::AsBytes(name_));
  }
  // Counts first, like Seal, and failUnseal wins over unsealAs. unsealAs is not atomic, unlike the
  // switches, so set it while no other thread can be unsealing.
  base::Result<base::Bytes> Unseal(const base::Context&, std::span<const uint8_t> ct) override {
    ++unseals;
    if (failUnseal) return base::Fail(base::Error::New("fake: unseal failed"));
    if (unsealAs) return *unsealAs;
    return key_->Decrypt(ct, base::AsBytes(name_));
  }

  // Atomic, so a test can flip a switch while another thread is calling the HSM.
  std::atomic<bool> failSeal{false};
  std::atomic<bool> failUnseal{false};
  // Seal succeeds with nothing, which the contract forbids.
  std::atomic<bool> sealEmpty{false};
  // When set, Unseal returns these bytes instead.
  std::optional<base::Bytes> unsealAs;
  std::atomic<int> seals{0};
  std::atomic<int> unseals{0};

 private:
  std::string name_;
  std::shared_ptr<key::SecretKey> key_;
};

// Keeps the records of the default logger while it lives.
class LogRecorder final : public log::Handler {
 public:
  struct Line {
    log::Level level;
    std::string message;
  };

  // Adds the recorder to the process-wide logger. The destructor does not take it out again, so a
  // test calls Uninstall when it is done, or later tests would log into it too.
  static std::shared_ptr<LogRecorder> Install() {
    auto r = std::make_shared<LogRecorder>();
    log::Default().Add(r);
    return r;
  }
  ~LogRecorder() override = default;
  void Uninstall() { log::Default().Remove(this); }

  // Accepts each level, so that a test can look for debug lines as well as errors.
  bool Enabled(log::Level) const override { return true; }
  base::Error Handle(const log::Record& r) override {
    // Records may arrive from several threads while a test reads the list.
    std::lock_guard lock(mu_);
    lines_.push_back({r.Level, r.Message});
    return {};
  }
  // Returns copies in the order of arrival, so the result stays valid when more is logged or Clear
  // is called.
  std::vector<std::string> At(log::Level level) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Line& l : lines_)
      if (l.level == level) out.push_back(l.message);
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

// A directory removed with everything in it when the value goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "statedb-XXXXXX").string();
    // mkdtemp creates the directory and replaces the X's in tmpl itself, which is why tmpl holds
    // the real name afterwards.
    char* p = ::mkdtemp(tmpl.data());
    // A constructor cannot use the ASSERT macros, because they return a value-less statement from
    // the function.
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Only builds the path; nothing is created.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline Options WithHSMs(std::vector<std::shared_ptr<hsm::HSM>> hsms) {
  Options o;
  o.HSMs = std::move(hsms);
  return o;
}

// A failure to open is recorded without stopping the test, and null is returned, so a caller that
// goes on must check the result.
inline std::unique_ptr<DB> MustOpen(const std::string& path, const Options& o) {
  auto db = DB::Open(base::Context::Background(), path, &o);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
  return db ? std::move(*db) : nullptr;
}

// Collects what is written.
class BufWriter final : public base::Writer {
 public:
  base::Error Write(std::span<const uint8_t> data) override {
    // Appends, so a copy written in several pieces ends up whole and in order.
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  base::Bytes bytes;
};

inline void WriteFile(const std::string& path, const base::Bytes& b) {
  // Truncating matters when a scratch path is used again: a shorter copy would otherwise keep the
  // tail of the longer one.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Runs fn in a transaction of the page-store file at path, opened directly.
inline base::Error WithStore(const std::string& path, bool writable,
                             const std::function<base::Error(lodestack::Tx&)>& fn) {
  lodestack::Options o;
  o.ReadOnly = !writable;
  // Bounds the wait for the file's lock, so a test that still has the database open gets an error
  // instead of hanging.
  o.Timeout = std::chrono::seconds(3);
  auto store = lodestack::DB::Open(path, 0640, &o);
  if (!store) return store.error();
  base::Error err = writable ? (*store)->Update(fn) : (*store)->View(fn);
  base::Error closeErr = (*store)->Close();
  // The callback's error comes first; a close error is reported only if the work itself succeeded.
  return err ? err : closeErr;
}

// Every plain value of the file by its path, decrypted: cluster/root as it is
// stored, the root key's values with the root key, an enclave's objects with
// its enclave key. A value that does not decrypt is a test failure.
inline std::map<std::string, std::string> DumpState(const std::string& path,
                                                    const key::SecretKey& rootKey) {
  std::map<std::string, std::string> out;
  // Filled when an enclave's bucket is entered and read when its objects are reached deeper in the
  // walk.
  std::map<std::string, key::SecretKey> enclaveKeys;
  // The path serves as associated data, so a value that is stored in the wrong place fails here
  // even under the right key.
  auto decrypt = [&](const std::string& at, std::string_view value,
                     const key::SecretKey& k) -> std::string {
    auto pt = k.Decrypt(base::AsBytes(value), base::AsBytes(at));
    EXPECT_TRUE(pt.has_value()) << at;
    // An undecryptable value becomes an empty string and the walk goes on, so one run reports all
    // the bad values.
    return pt ? std::string(base::AsString(*pt)) : std::string();
  };
  // A std::function, because the lambda calls itself by name for nested buckets. The path parts
  // are views into the store and hold only while the transaction is open.
  std::function<void(lodestack::Bucket*, std::vector<std::string_view>)> walk =
      [&](lodestack::Bucket* b, std::vector<std::string_view> parts) {
        // .meta first, so the enclave key is known before the objects.
        if (parts.size() == 2 && parts[0] == kEnclaveBucket) {
          // For the parts "enclave" and "e1" this reads enclave/e1/.meta. A bucket without it is
          // passed over and gets no entry in enclaveKeys.
          if (auto meta = b->Get(kMetaKey)) {
            std::string at = join({parts[0], parts[1], kMetaKey});
            out[at] = decrypt(at, *meta, rootKey);
            pellmor::kms::Enclave e;
            EXPECT_FALSE(sdk::kms::protobuf::DecodeBinary(out[at], e));
            key::SecretKey k;
            // Both this call and the decoding above return an error value, so false is success.
            EXPECT_FALSE(k.UnmarshalPB(e.key()));
            enclaveKeys[std::string(parts[1])] = k;
          }
        }
        // The cursor meets .meta a second time, which merely stores the same text again.
        lodestack::Cursor c = b->Cursor();
        for (lodestack::Item it = c.First(); it; it = c.Next()) {
          std::vector<std::string_view> here = parts;
          here.push_back(*it.key);
          // An item without a value is a nested bucket, so the walk descends with its name added
          // to the path.
          if (!it.value) {
            walk(b->NestedBucket(*it.key), here);
            continue;
          }
          std::string at = join(here);
          // Picks the key by place. cluster/root is sealed by the HSMs and kept as stored.
          // cluster/commit has two parts and enclave/e1/.meta ends in .meta, so both use the root
          // key. enclave/e1/key/k1 fits neither rule and uses the key of here[1], "e1".
          if (at == join({kClusterBucket, kRootKey})) {
            out[at] = std::string(*it.value);
          } else if (here.size() == 2 || *it.key == kMetaKey) {
            out[at] = decrypt(at, *it.value, rootKey);
          } else {
            out[at] = decrypt(at, *it.value, enclaveKeys[std::string(here[1])]);
          }
        }
      };
  base::Error err = WithStore(path, false, [&](lodestack::Tx& tx) -> base::Error {
    // Starts at the root bucket with an empty path.
    walk(tx.root(), {});
    return {};
  });
  EXPECT_FALSE(err) << err.Message();
  return out;
}

// DumpState of a live database, through a copy.
inline std::map<std::string, std::string> DumpState(DB& db, const std::string& scratch) {
  // An open database holds the lock on its file, so the walk reads a copy instead. Whatever was at
  // scratch is overwritten.
  BufWriter w;
  lodestack::WriteToResult r = db.WriteTo(w);
  EXPECT_FALSE(r.err) << r.err.Message();
  WriteFile(scratch, w.bytes);
  // The file holds the root key only in sealed form, so it has to come from the live database.
  return DumpState(scratch, db.RootKey());
}

// One change of each type, in type order, with every field set.
inline std::vector<std::unique_ptr<Change>> SampleChanges() {
  // The position is part of the contract: the change of type n must be at index n - 1, so a new
  // type goes in at its number.
  std::vector<std::unique_ptr<Change>> out;
  pellmor::kms::Addr node;
  node.set_host("10.0.0.2");
  node.set_port(7373);
  // One version serves the single-key change and both versions of the ring at the end.
  pellmor::kms::SecretKeyVersion version;
  version.mutable_key()->set_key(std::string(32, 'k'));
  version.mutable_key()->set_type(1);
  // Filled with 'h' where the other key has 'k', so mixing up the two would show in a comparison.
  version.mutable_hmackey()->set_key(std::string(32, 'h'));
  version.mutable_hmackey()->set_hash(1);
  *version.mutable_createdat() = protobuf::Time(base::Time::Unix(1700000000, 1));
  // True instead of false, because a flag lost in encoding would read back as false and go
  // unnoticed.
  version.set_imported(true);

  auto add = std::make_unique<AddNode>();
  *add->Msg.mutable_node() = node;
  out.push_back(std::move(add));
  auto rmNode = std::make_unique<RemoveNode>();
  *rmNode->Msg.mutable_node() = node;
  rmNode->Msg.set_deleteclusteronnode(true);
  out.push_back(std::move(rmNode));
  auto ce = std::make_unique<CreateEnclave>();
  ce->Msg.set_name("e1");
  ce->Msg.mutable_enclave()->mutable_key()->set_key(std::string(32, 'e'));
  ce->Msg.mutable_enclave()->mutable_key()->set_type(1);
  ce->Msg.mutable_enclave()->set_createdby("h1:creator");
  out.push_back(std::move(ce));
  auto de = std::make_unique<DeleteEnclave>();
  de->Msg.set_name("e1");
  out.push_back(std::move(de));
  auto ck = std::make_unique<CreateSecretKey>();
  ck->Msg.set_enclave("e1");
  ck->Msg.set_name("k1");
  *ck->Msg.mutable_key() = version;
  ck->Msg.set_mustnotexist(true);
  out.push_back(std::move(ck));
  auto dk = std::make_unique<DeleteSecretKey>();
  dk->Msg.set_enclave("e1");
  dk->Msg.set_name("k1");
  dk->Msg.set_version(3);
  dk->Msg.set_allversions(true);
  out.push_back(std::move(dk));
  auto ci = std::make_unique<CreateIdentity>();
  ci->Msg.set_enclave("e1");
  ci->Msg.set_identity("h1:id");
  ci->Msg.set_privilege(3);
  ci->Msg.set_isserviceaccount(true);
  *ci->Msg.mutable_createdat() = protobuf::Time(base::Time::Unix(1, 2));
  ci->Msg.set_createdby("h1:parent");
  // The tags that follow are inserted as "b" before "a", so a repeatable encoding cannot come from
  // an already sorted insertion order.
  ci->Msg.set_parentprivilege(2);
  (*ci->Msg.mutable_tags())["b"] = "2";
  (*ci->Msg.mutable_tags())["a"] = "1";
  out.push_back(std::move(ci));
  auto di = std::make_unique<DeleteIdentity>();
  di->Msg.set_enclave("e1");
  di->Msg.set_identity("h1:id");
  out.push_back(std::move(di));
  auto cp = std::make_unique<CreatePolicy>();
  cp->Msg.set_enclave("e1");
  // In the policy lines below, naming a map key is enough: operator[] inserts the rule "k*" or "*"
  // with an empty value.
  cp->Msg.set_name("p1");
  (*(*cp->Msg.mutable_policy()->mutable_allow())["KEY:ENCRYPT"].mutable_rules())["k*"];
  (*(*cp->Msg.mutable_policy()->mutable_deny())["KEY:DECRYPT"].mutable_rules())["*"];
  out.push_back(std::move(cp));
  auto dp = std::make_unique<DeletePolicy>();
  dp->Msg.set_enclave("e1");
  dp->Msg.set_name("p1");
  out.push_back(std::move(dp));
  auto ap = std::make_unique<AssignPolicy>();
  ap->Msg.set_enclave("e1");
  ap->Msg.set_policy("p1");
  ap->Msg.set_identity("h1:id");
  out.push_back(std::move(ap));
  auto ah = std::make_unique<AddHSM>();
  ah->Msg.set_name("hsm:test:z");
  // The length is given because the first byte is zero; as a plain C string this would be empty.
  ah->Msg.set_sealedkey(std::string("\x00\x01\x02", 3));
  ah->Msg.set_overwrite(true);
  out.push_back(std::move(ah));
  auto rh = std::make_unique<RemoveHSM>();
  rh->Msg.set_name("hsm:test:z");
  out.push_back(std::move(rh));
  // Type 14, so it stands after the HSM changes and not beside the other key changes. Its versions
  // are inserted as 7 before 3, again out of order on purpose.
  auto ring = std::make_unique<CreateSecretKeyRing>();
  ring->Msg.set_enclave("e1");
  ring->Msg.set_name("k2");
  (*ring->Msg.mutable_versions())[7] = version;
  (*ring->Msg.mutable_versions())[3] = version;
  out.push_back(std::move(ring));
  return out;
}

}  // namespace ostrel::internal::db::testing
