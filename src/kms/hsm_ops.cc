// CLUSTER:ADDHSM and CLUSTER:REMOVEHSM: the sealed root-key entries, which
// every member must be able to keep.
#include <openssl/crypto.h>

#include <algorithm>
#include <shared_mutex>

#include "internal/cluster/state.h"
#include "internal/db/change.h"
#include "internal/db/errors.h"
#include "internal/log/log.h"
#include "kms/cluster_ops.h"
#include "kms/server.h"
#include "sdk/kms/error.h"

namespace ostrel::kms {
namespace {

namespace cluster = internal::cluster;
namespace log = internal::log;

bool holds(const google::protobuf::RepeatedPtrField<std::string>& names, const std::string& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

// Wipes the encoded root key when it goes.
struct wiped {
  base::Bytes b;
  ~wiped() {
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  }
};

// Built on first use and never freed, so the returned reference stays valid until the process
// ends, even while other statics are being destroyed.
const base::Error& errLastEntry() {
  static const base::Error* err = new base::Error(
      sdk::kms::Error(409, "cannot remove the last sealed root encryption key entry"));
  return *err;
}

// Whether removing name from the entries leaves none.
bool leavesNone(const std::vector<std::string>& entries, const std::string& name) {
  // all_of is true for an empty list, hence the second test. Removing "x" from {"x"} leaves none
  // and from {"x", "y"} leaves one, while an empty list gives false.
  return std::all_of(entries.begin(), entries.end(), [&](const auto& e) { return e == name; }) &&
         !entries.empty();
}

}  // namespace

// Seals the root key with the named HSM and applies the result as a database change. The local
// entries are checked first, then the configured HSMs, then the other members. Without Overwrite
// an entry held here gives 409, and one held by another member gives 400 with its address.
base::Error addHSM(opCall& call, const sdk::kms::AddHSMRequest& r) {
  if (r.Name.empty()) return sdk::kms::Error(400, "HSM name is empty");
  auto& state = call.server.clusterState();
  std::shared_ptr<hsm::HSM> chosen;
  key::SecretKey rootKey;
  {
    std::shared_lock lock(state);
    auto entries = state.DB()->ListHSMs();
    if (!entries) {
      log::Error(entries.error().Message() + logSuffix(call.req));
      return sdk::kms::Error(500, "failed to read existing sealed root encryption key entries");
    }
    if (!r.Overwrite && std::find(entries->begin(), entries->end(), r.Name) != entries->end())
      return sdk::kms::Error(409, "sealed root encryption key entry already exists for HSM");
    for (const auto& h : call.server.HSMs) {
      if (h->Name() == r.Name) {
        chosen = h;
        break;
      }
    }
    if (!chosen) return sdk::kms::Error(400, "no such HSM configured");

    if (state.Cluster().size() > 1) {
      std::vector<peerResult> results =
          askMembers(call.ctx, state.Client(), state.Cluster(), state.ID());
      // A call that was cancelled or ran out of time is reported as such, before the peer errors
      // that may just follow from it.
      if (base::Error err = call.ctx.Err()) return err;
      for (const peerResult& p : results) {
        // A member that gives no answer stops the command, since what it holds and has configured
        // is unknown.
        if (p.Err) return p.Err;
        if (!r.Overwrite && holds(p.Stat.hsms(), r.Name))
          return sdk::kms::Error(
              400, fmt::format("sealed root encryption key entry already exists for HSM on {}",
                               p.Addr.String()));
        // Checked with Overwrite too: one member without this HSM refuses the entry for the whole
        // cluster.
        if (!holds(p.Stat.configuredhsms(), r.Name))
          return sdk::kms::Error(400, fmt::format("no such HSM configured on {}", p.Addr.String()));
      }
    }
    // Taken while the lock is held; the encoding and sealing below run after it is released.
    rootKey = state.DB()->RootKey();
  }

  auto encoded = rootKey.MarshalBinary();
  if (!encoded) {
    log::Error(encoded.error().Message() + logSuffix(call.req));
    return sdk::kms::Error(500, "failed to marshal root encryption key");
  }
  // Moved into a holder whose destructor clears the bytes on each way out from here, the failed
  // seal included.
  wiped plain{std::move(*encoded)};
  auto sealed = chosen->Seal(call.ctx, plain.b);
  // An empty entry would read as a removed one.
  if (sealed && sealed->empty()) sealed = base::Fail(base::Error::New("HSM returned no sealed key"));
  if (!sealed) {
    log::Error(sealed.error().Message() + logSuffix(call.req));
    return sdk::kms::Error(500, "failed to seal root encryption key");
  }

  internal::db::AddHSM change;
  change.Msg.set_name(r.Name);
  change.Msg.set_sealedkey(std::string(base::AsString(*sealed)));
  change.Msg.set_overwrite(r.Overwrite);
  return state.Apply(change);
}

// Refuses a removal that would leave this node or another member without an entry, then applies
// it. What is needed of the state is copied under the shared lock, which is released before the
// members are asked. Entries can therefore change before Apply, and a refusal from there is turned
// into the same 409.
base::Error removeHSM(opCall& call, const sdk::kms::RemoveHSMRequest& r) {
  const auto& hsms = call.server.HSMs;
  // Looks at the configured HSMs and not at the stored entries, so a node with Y alone configured
  // answers 400 for Y whatever the other members hold.
  if (hsms.size() == 1 && hsms.front()->Name() == r.Name)
    return sdk::kms::Error(400, "cannot remove currently active HSM");

  // Entries differ between members (each reseals for the HSMs it has), so
  // every member is asked whether it would keep one.
  auto& state = call.server.clusterState();
  cluster::Cluster members;
  std::shared_ptr<cluster::Client> client;
  cluster::NodeID self = -1;
  {
    std::shared_lock lock(state);
    auto entries = state.DB()->ListHSMs();
    if (!entries) {
      log::Error(entries.error().Message() + logSuffix(call.req));
      return sdk::kms::Error(500, "failed to read existing sealed root encryption key entries");
    }
    if (leavesNone(*entries, r.Name)) return errLastEntry();
    members = state.Cluster();
    client = state.Client();
    self = state.ID();
  }
  if (members.size() > 1) {
    std::vector<peerResult> results = askMembers(call.ctx, client, members, self);
    if (base::Error err = call.ctx.Err()) return err;
    for (const peerResult& p : results) {
      // The removal needs an answer from each member asked, as one that is silent might be left
      // with nothing.
      if (p.Err) return p.Err;
      if (leavesNone({p.Stat.hsms().begin(), p.Stat.hsms().end()}, r.Name)) return errLastEntry();
    }
  }

  internal::db::RemoveHSM change;
  change.Msg.set_name(r.Name);
  base::Error err = state.Apply(change);
  // A race with another removal: the leader's database refused, here or
  // behind a forward (which carries only the text).
  if (base::Is(err, internal::db::ErrLastSealedRootKey) ||
      (err && err.Message().ends_with(internal::db::ErrLastSealedRootKey.Message())))
    return errLastEntry();
  return err;
}

}  // namespace ostrel::kms
