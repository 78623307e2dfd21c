// KEY:STATUS and KEY:LIST: they report what the stored rings say, without
// touching key material.
#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "internal/cluster/state.h"
#include "key/types.h"
#include "kms/key_ops.h"
#include "kms/list_page.h"
#include "kms/names.h"
#include "kms/server.h"
#include "sdk/kms/cmds/frame.h"
#include "sdk/kms/error.h"
#include "sdk/kms/privilege.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::kms {
namespace {

namespace cmds = sdk::kms::cmds;
namespace pb = ::varrok::kms;

// The status of one stored version.
pb::KeyStatusResponse statusOf(std::string_view name, uint32_t n,
                               const pellmor::kms::SecretKeyVersion& v) {
  // The stored type number is cast to the key package's enum and sent as that enum's name, so the
  // answer carries text rather than the number kept in the ring.
  pb::KeyStatusResponse s;
  s.set_name(std::string(name));
  s.set_version(n);
  s.set_type(key::String(static_cast<key::SecretKeyType>(v.key().type())));
  // Presence is tested first because mutable_createdat() would create the field: a version stored
  // without a time is answered without one, not with an empty timestamp.
  if (v.has_createdat()) *s.mutable_createdat() = v.createdat();
  s.set_createdby(v.createdby());
  return s;
}

}  // namespace

base::Error secretKeyStatus(opCall& call, const sdk::kms::KeyStatusRequest& r) {
  if (base::Error err = checkKeyName(r.Name)) return err;
  auto& state = call.server.clusterState();
  // Taken before state.DB() is used, since readKeyRing requires the caller to hold this lock
  // shared; it stays held until the answer is encoded.
  std::shared_lock lock(state);
  storedKeyRing ring;
  if (base::Error err = readKeyRing(*state.DB(), call.req.Enclave, r.Name, ring)) return err;

  // Zero and negative versions both select the latest: with latest 3, a request for -1 looks up 3.
  // The 64-bit type keeps a large requested number intact for the range test below.
  const int64_t n = r.Version > 0 ? r.Version : ring.msg.latest();
  const auto& versions = ring.msg.versions();
  // The range is tested before the cast, which would turn 4294967297 into 1 and answer for the
  // wrong version.
  auto it = n <= UINT32_MAX ? versions.find(static_cast<uint32_t>(n)) : versions.end();
  if (it != versions.end()) {
    const pb::KeyStatusResponse resp = statusOf(r.Name, static_cast<uint32_t>(n), it->second);
    return cmds::EncodePB(call.out, cmds::kKeyStatus, &resp);
  }
  // n is 0 only if the request named no version and the ring's latest is 0 too. A nonzero latest
  // that is missing from the map therefore ends here as not found, without a log record.
  if (n != 0) return sdk::kms::ErrKeyNotFound;
  logNoLatestVersion(call.req, versions.size(), ring.msg.latest());
  return sdk::kms::Error(500, "key has no versions");
}

base::Error listSecretKeys(opCall& call, const sdk::kms::ListRequest& r) {
  if (base::Error err = checkListPrefix(r.Prefix)) return err;
  auto& state = call.server.clusterState();
  std::shared_lock lock(state);
  auto stream = state.DB()->ListSecretKeys(call.req.Enclave, listStart(r));
  auto page = listPage<pb::KeyStatusResponse>(
      call.ctx, stream, r, kListByteBudget,
      [&](const internal::db::Entry<pellmor::kms::SecretKeyRing>& e)
          -> std::optional<pb::KeyStatusResponse> {
        // Tested before the ring is looked into, so a key hidden from the caller yields no item
        // and no corruption record either.
        if (call.access.hides(cmds::kKeyList, e.Key)) return std::nullopt;
        const uint32_t latest = e.Value.latest();
        auto it = e.Value.versions().find(latest);
        // One damaged ring does not fail the listing: it is logged and yields no item, while
        // secretKeyStatus answers an error for the same ring.
        if (it == e.Value.versions().end()) {
          logKeyFailure(call.req,
                        fmt::format("corrupted secret key {} in enclave {}: latest version {} "
                                    "does not exist",
                                    e.Key, call.req.Enclave, latest));
          return std::nullopt;
        }
        return statusOf(e.Key, latest, it->second);
      });
  if (!page) return page.error();

  pb::ListKeysResponse resp;
  resp.mutable_keys()->Reserve(static_cast<int>(page->Items.size()));
  // Items are moved out of page, which is not read again except for ContinueAt.
  for (auto& item : page->Items) *resp.add_keys() = std::move(item);
  resp.set_continueat(std::move(page->ContinueAt));
  return cmds::EncodePB(call.out, cmds::kKeyList, &resp);
}

}  // namespace ostrel::kms
