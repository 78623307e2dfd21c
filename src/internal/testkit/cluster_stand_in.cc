/*
 * Answers batches of key commands from keys held in memory. Construction makes the first key
 * version, then starts the server and routes the enclave's path to the answer method. That method
 * walks the request body frame by frame, records each decoded command and appends its response to
 * one reply; the first frame that fails turns the whole reply into an error. The setters change
 * state that later batches read, under the same mutex.
 */
#include "internal/testkit/cluster_stand_in.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "internal/crypto/random.h"
#include "sdk/kms/cmds/frame.h"
#include "sdk/kms/protobuf/codec.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::internal::testkit {
namespace {

namespace cmds = sdk::kms::cmds;

// If the message cannot be encoded, the status still goes out, with an empty body.
Reply errorReply(int status, const std::string& message) {
  varrok::kms::ErrResponse msg;
  msg.set_message(message);
  return Reply{.Status = status, .Body = sdk::kms::protobuf::EncodeJSON(msg).value_or("")};
}

std::string str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

}  // namespace

ClusterStandIn::ClusterStandIn(std::string enclave, std::string key, StandIn::Options opts)
    : enclave_(std::move(enclave)), key_(std::move(key)) {
  // Made before the server starts, so that the first request already finds a version.
  AddVersion();
  // Set whatever the caller passed, since the recorded caller identity comes from the client
  // certificate.
  opts.RequestClientCert = true;
  server_ = std::make_unique<StandIn>(std::move(opts));
  server_->Route("POST", "/v1/kms/" + enclave_,
                 [this](const RecordedRequest& r) { return answer(r); });
}

uint32_t ClusterStandIn::AddVersion() {
  auto k = key::GenerateSecretKey(key::SecretKeyType::AES256);
  auto m = key::GenerateHMACKey(key::Hash::SHA256);
  if (!k || !m) throw std::runtime_error("testkit: cannot make a key version");
  std::lock_guard lock(mu_);
  // Numbers are not reused: after versions 1 and 2, deleting 2 and adding another gives 3.
  versions_.emplace(++total_, version{*k, *m});
  return total_;
}

void ClusterStandIn::DeleteVersion(uint32_t n) {
  std::lock_guard lock(mu_);
  // Once the newest version is gone, requests for version 0 fall to the highest one left.
  versions_.erase(n);
}

void ClusterStandIn::FailWith(int status, std::string message) {
  std::lock_guard lock(mu_);
  failure_ = {status, std::move(message)};
}

void ClusterStandIn::AnswerEmpty() {
  std::lock_guard lock(mu_);
  empty_ = true;
}

void ClusterStandIn::CutMACs(size_t n) {
  std::lock_guard lock(mu_);
  macLength_ = n;
}

std::vector<ClusterStandIn::Recorded> ClusterStandIn::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

Reply ClusterStandIn::answer(const RecordedRequest& r) {
  mtls::Identity caller;
  // The identity is the SHA-256 of the client's key bytes; without a client key it keeps its
  // initial value.
  if (!r.ClientKey.empty()) {
    unsigned n = 0;
    EVP_Digest(r.ClientKey.data(), r.ClientKey.size(), caller.hash.data(), &n, EVP_sha256(),
               nullptr);
  }
  // Held for the whole batch, so its frames see the same versions and switches.
  std::lock_guard lock(mu_);
  std::span<const uint8_t> rest = base::AsBytes(r.Body);
  base::Bytes reply;
  while (!rest.empty()) {
    Recorded rec;
    // The command code is big-endian: bytes 0x01 0x02 give 0x0102. A lone last byte is taken as
    // the high half, which avoids reading past the end.
    rec.Command = cmds::Command(static_cast<uint16_t>(rest[0] << 8 | (rest.size() > 1 ? rest[1] : 0)));
    rec.Enclave = enclave_;
    rec.Caller = caller;
    // Points into rec, so decoding fills the record itself.
    google::protobuf::Message* msg = nullptr;
    if (rec.Command == cmds::kKeyGenerate) msg = &rec.Generate;
    if (rec.Command == cmds::kKeyDecrypt) msg = &rec.Decrypt;
    if (rec.Command == cmds::kKeyMAC) msg = &rec.MAC;
    if (msg == nullptr) return errorReply(400, "unexpected command " + rec.Command.String());
    auto next = cmds::DecodePB(rest, rec.Command, msg);
    if (!next) return errorReply(400, next.error().Message());
    rest = *next;
    // Recorded before the checks below, so refused commands are listed too, but frames that cannot
    // be decoded are not.
    requests_.push_back(rec);

    if (failure_) return errorReply(failure_->first, failure_->second);
    // Name and Version are read by reflection, once for the three request types; a type added
    // above needs both fields.
    const auto* d = msg->GetDescriptor();
    const auto* refl = msg->GetReflection();
    if (refl->GetString(*msg, d->FindFieldByName("Name")) != key_ || versions_.empty())
      return errorReply(404, "key does not exist");
    const uint32_t n = refl->GetUInt32(*msg, d->FindFieldByName("Version"));
    // Version 0 means the newest, the map's last entry; the check above ensures there is one. With
    // versions 1 and 3 held, 0 picks 3 and 2 is answered 404.
    auto it = n == 0 ? std::prev(versions_.end()) : versions_.find(n);
    if (it == versions_.end()) return errorReply(404, "key version does not exist");
    const auto& [number, v] = *it;

    base::Error err;
    if (rec.Command == cmds::kKeyGenerate) {
      // A length of 0 asks for the default of 32 bytes.
      base::Bytes plaintext(rec.Generate.length() == 0 ? 32 : rec.Generate.length());
      if (internal::crypto::ReadRandom(plaintext)) return errorReply(500, "no randomness");
      auto ct = v.key.Encrypt(plaintext, base::AsBytes(rec.Generate.associateddata()));
      if (!ct) return errorReply(500, ct.error().Message());
      varrok::kms::GenerateKeyResponse resp;
      resp.set_version(number);
      resp.set_plaintext(str(plaintext));
      resp.set_ciphertext(str(*ct));
      err = cmds::EncodePB(reply, rec.Command, &resp);
    } else if (rec.Command == cmds::kKeyDecrypt) {
      // Only the selected version is tried, so a ciphertext from an older one needs its number.
      auto pt = v.key.Decrypt(base::AsBytes(rec.Decrypt.ciphertext()),
                              base::AsBytes(rec.Decrypt.associateddata()));
      if (!pt) return errorReply(400, "invalid ciphertext");
      varrok::kms::DecryptResponse resp;
      resp.set_plaintext(str(*pt));
      err = cmds::EncodePB(reply, rec.Command, &resp);
    } else {
      const auto sum = v.mac.Sum(base::AsBytes(rec.MAC.message()));
      varrok::kms::MACResponse resp;
      resp.set_version(number);
      // The minimum keeps the cut within the sum: 16 sends 16 bytes, 100 sends the whole sum.
      resp.set_mac(str(std::span(sum).first(std::min(macLength_, sum.size()))));
      err = cmds::EncodePB(reply, rec.Command, &resp);
    }
    if (err) return errorReply(500, err.Message());
  }
  // Reached only when each frame succeeded, so errors take precedence over the empty answer.
  if (empty_) reply.clear();
  return Reply{.Status = 200, .Body = str(reply), .ContentType = "application/octet-stream"};
}

}  // namespace ostrel::internal::testkit
