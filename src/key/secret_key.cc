/*
 * Encrypts and decrypts under a long-lived 32-byte key that never reaches the AEAD itself: each
 * message gets its own key, derived from a random salt. Encrypt and DecryptTo obtain it from
 * messageKey, which for AES256 can reuse HMAC pad states cached in the object. That cache is
 * filled lazily from const methods under padsState_, so key_ must not change while old pads are
 * still marked ready. Storage goes through MarshalPB and UnmarshalPB; the binary forms wrap them
 * and wipe the message in between.
 */
#include "key/secret_key.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/panic.h"
#include "internal/crypto/fips.h"
#include "internal/protobuf/key.pb.h"
#include "key/aead.h"
#include "key/cleanse.h"
#include "sdk/kms/error.h"
#include "sdk/kms/protobuf/codec.h"

namespace ostrel::key {
namespace {

// Salt and nonce are drawn in one read and stored as one block behind the tag: 16 + 12 = 28 bytes,
// and 44 with the tag.
constexpr size_t kRandomSize = kSaltSize + kNonceSize;
static_assert(SecretKey::Overhead() == kTagSize + kRandomSize);

bool validType(SecretKeyType t) {
  return t == SecretKeyType::AES256 || t == SecretKeyType::ChaCha20;
}

// A per-message key on the stack, cleansed when it goes.
struct MessageKey {
  std::array<uint8_t, kKeySize> bytes;
  ~MessageKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// kNoPads must stay 0, the value the header gives a new padsState_. readyPads steps through
// kMakingPads to kPadsReady, a copy of a ready key starts at kPadsReady, and only forgetPads goes
// back.
constexpr uint8_t kNoPads = 0, kMakingPads = 1, kPadsReady = 2;

}  // namespace

// Pads are taken over only when the source has finished them. A copy made while another thread is
// still writing them starts without pads and makes its own at first use. The relaxed store is
// enough because no other thread can see the new object yet.
SecretKey::SecretKey(const SecretKey& other) : cipher_(other.cipher_), key_(other.key_) {
  if (other.padsState_.load(std::memory_order_acquire) == kPadsReady) {
    pads_ = other.pads_;
    padsState_.store(kPadsReady, std::memory_order_relaxed);
  }
}

SecretKey& SecretKey::operator=(const SecretKey& other) {
  // Without this test, self-assignment would wipe the very pads it is about to copy. The target
  // must not be in use by other threads during assignment.
  if (this == &other) return *this;
  forgetPads();
  cipher_ = other.cipher_;
  key_ = other.key_;
  if (other.padsState_.load(std::memory_order_acquire) == kPadsReady) {
    pads_ = other.pads_;
    padsState_.store(kPadsReady, std::memory_order_relaxed);
  }
  return *this;
}

SecretKey::~SecretKey() {
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(&pads_, sizeof pads_);
}

void SecretKey::forgetPads() {
  OPENSSL_cleanse(&pads_, sizeof pads_);
  padsState_.store(kNoPads, std::memory_order_relaxed);
}

// The exchange lets one thread write pads_. The others do not wait: they get nullptr and
// messageKey makes private pads. A failed exchange reloads state, so a thread that lost to one
// that has since finished still gets the shared pads.
const HMACPads* SecretKey::readyPads() const {
  uint8_t state = padsState_.load(std::memory_order_acquire);
  if (state == kNoPads &&
      padsState_.compare_exchange_strong(state, kMakingPads, std::memory_order_acquire)) {
    makeHMACPads(key_, pads_);
    // Release pairs with the acquire loads, so a thread that sees kPadsReady also sees pads_ fully
    // written.
    padsState_.store(kPadsReady, std::memory_order_release);
    return &pads_;
  }
  return state == kPadsReady ? &pads_ : nullptr;
}

void SecretKey::messageKey(std::span<const uint8_t, kSaltSize> salt,
                           std::span<uint8_t, kKeySize> out) const {
  if (cipher_ != SecretKeyType::AES256 || !hmacPadsUsable()) {
    deriveMessageKey(cipher_, key_, salt, out);
    return;
  }
  if (const HMACPads* pads = readyPads()) {
    hmacWithPads(*pads, salt, out);
    return;
  }
  // Another thread is still filling pads_. A throwaway set costs two more compressions but gives
  // the same message key without blocking.
  HMACPads pads;
  makeHMACPads(key_, pads);
  hmacWithPads(pads, salt, out);
  OPENSSL_cleanse(&pads, sizeof pads);
}

base::Result<base::Bytes> SecretKey::Encrypt(std::span<const uint8_t> plaintext,
                                             std::span<const uint8_t> associatedData) const {
  if (cipher_ == SecretKeyType{}) base::Panic("key: usage of empty or uninitialized secret key");
  if (base::Error err = CheckFIPS(cipher_)) return base::Fail(err);

  std::array<uint8_t, kRandomSize> random;
  if (base::Error err = internal::crypto::ReadPublicRandom(random)) return base::Fail(err);
  const auto salt = std::span(random).first<kSaltSize>();
  const auto nonce = std::span(random).last<kNonceSize>();

  MessageKey mk;
  messageKey(salt, mk.bytes);

  const size_t n = plaintext.size();
  // For 20 bytes of plaintext this is 64: sealed data at 0, tag at 20, salt at 36, nonce at 52.
  base::Bytes out(n + Overhead());
  if (base::Error err = sealAEAD(cipher_, mk.bytes, nonce, plaintext, associatedData, out.data()))
    return base::Fail(err);
  std::copy(random.begin(), random.end(), out.begin() + n + kTagSize);
  return out;
}

base::Result<base::Bytes> SecretKey::Decrypt(std::span<const uint8_t> ciphertext,
                                             std::span<const uint8_t> associatedData) const {
  base::Bytes out;
  if (base::Error err = DecryptTo(ciphertext, associatedData, out)) return base::Fail(err);
  return out;
}

base::Error SecretKey::DecryptTo(std::span<const uint8_t> ciphertext,
                                 std::span<const uint8_t> associatedData, base::Bytes& out) const {
  if (cipher_ == SecretKeyType{}) base::Panic("key: usage of empty or uninitialized secret key");
  // Clearing keeps the buffer, so earlier plaintext would stay in it unless wiped at its full size
  // first.
  if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
  out.clear();
  if (base::Error err = CheckFIPS(cipher_)) return err;
  if (ciphertext.size() <= kRandomSize) return sdk::kms::ErrInvalidCiphertext;

  // The parts are cut from the tail: 64 bytes give 36 sealed, 16 of salt and 12 of nonce. Input of
  // 28 bytes or less is refused above, 29 to 43 by the tag check below.
  const auto sealed = ciphertext.first(ciphertext.size() - kRandomSize);
  const auto salt = ciphertext.last<kRandomSize>().first<kSaltSize>();
  const auto nonce = ciphertext.last<kNonceSize>();

  // Too short to hold a tag: it cannot authenticate.
  if (sealed.size() < kTagSize) return sdk::kms::ErrInvalidCiphertext;
  MessageKey mk;
  messageKey(salt, mk.bytes);

  out.resize(sealed.size() - kTagSize);
  if (!openAEAD(cipher_, mk.bytes, nonce, sealed, associatedData, out.data())) {
    out.clear();  // openAEAD has wiped it
    return sdk::kms::ErrInvalidCiphertext;
  }
  return {};
}

base::Error SecretKey::MarshalPB(pellmor::kms::SecretKey& msg) const {
  if (cipher_ == SecretKeyType{}) return base::Error::New("key: secret key is not initialized");
  if (!validType(cipher_))
    return base::Errorf("key: invalid secret key type '{}'", static_cast<uint32_t>(cipher_));
  // Written in place: set_key would pass the bytes through a temporary
  // string that is freed without being cleared.
  std::string* k = msg.mutable_key();
  // A reused msg may hold an earlier key, and assign may move to a new buffer and free the old
  // one.
  cleanse(k);
  k->assign(reinterpret_cast<const char*>(key_.data()), key_.size());
  msg.set_type(static_cast<uint32_t>(cipher_));
  return {};
}

base::Error SecretKey::UnmarshalPB(const pellmor::kms::SecretKey& msg) {
  const size_t length = msg.key().size();
  if (length != kKeySize) return base::Errorf("key: invalid secret key length '{}'", length);
  const uint32_t type = msg.type();
  if (!validType(static_cast<SecretKeyType>(type)))
    return base::Errorf("key: invalid secret key type '{}'", type);
  // Both checks have passed, so from here nothing fails. Pads left in place would go on deriving
  // message keys from the old bytes.
  forgetPads();
  std::copy_n(msg.key().begin(), kKeySize, key_.begin());
  cipher_ = static_cast<SecretKeyType>(type);
  return {};
}

base::Result<base::Bytes> SecretKey::MarshalBinary() const {
  pellmor::kms::SecretKey msg;
  base::Error err = MarshalPB(msg);
  auto out =
      err ? base::Result<base::Bytes>(base::Fail(err)) : sdk::kms::protobuf::EncodeBinary(msg);
  cleanse(msg.mutable_key());
  return out;
}

base::Error SecretKey::UnmarshalBinary(std::span<const uint8_t> data) {
  pellmor::kms::SecretKey msg;
  base::Error err = sdk::kms::protobuf::DecodeBinary(data, msg);
  if (!err) err = UnmarshalPB(msg);
  // Runs on failure too: parsing may have stored the key before it met the error.
  cleanse(msg.mutable_key());
  return err;
}

base::Error CheckFIPS(SecretKeyType type) {
  if (type != SecretKeyType::AES256 && internal::crypto::FIPSEnabled())
    return base::Error::New("key: cipher not available in FIPS mode");
  return {};
}

base::Result<SecretKey> NewSecretKey(SecretKeyType type, std::span<const uint8_t> bytes) {
  if (base::Error err = CheckFIPS(type)) return base::Fail(err);
  if (bytes.size() != kKeySize)
    return base::Fail(
        base::Errorf("key: invalid key length '{}' for '{}'", bytes.size(), String(type)));
  // A new key has no pads, so its bytes can be set without forgetPads. The destructor wipes this
  // local once the result holds its copy.
  SecretKey k;
  k.cipher_ = type;
  std::copy(bytes.begin(), bytes.end(), k.key_.begin());
  return k;
}

base::Result<SecretKey> GenerateSecretKey(SecretKeyType type,
                                          const internal::crypto::RandomSource& random) {
  std::array<uint8_t, kKeySize> bytes;
  base::Error err = internal::crypto::ReadRandom(random, bytes);
  auto key = err ? base::Result<SecretKey>(base::Fail(err)) : NewSecretKey(type, bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

}  // namespace ostrel::key
