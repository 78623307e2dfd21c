// Identity commands.
#include "sdk/kms/client.h"
#include "sdk/kms/client_ops.h"

namespace ostrel::sdk::kms {

// The enclave is passed apart from the message: it selects where the request goes, and req is
// encoded without it.
base::Error Client::CreateIdentity(const base::Context& ctx, std::string_view enclave,
                                   const CreateIdentityRequest& req) const {
  return sendWrite(*this, ctx, cmds::kIdentityCreate, enclave, "", req);
}

base::Error Client::DeleteIdentity(const base::Context& ctx, std::string_view enclave,
                                   const DeleteIdentityRequest& req) const {
  return sendWrite(*this, ctx, cmds::kIdentityDelete, enclave, "", req);
}

// All requests share one enclave and one round trip, and an empty span sends nothing.
base::Result<std::vector<IdentityResponse>> Client::GetIdentity(
    const base::Context& ctx, std::string_view enclave,
    std::span<const IdentityRequest> reqs) const {
  return sendBatch<IdentityResponse>(*this, ctx, cmds::kIdentityStatus, enclave, reqs);
}

// The enclave comes from req here, not from an argument. The accessor returns a reference, so the
// repeated field is walked in place instead of being copied.
base::Result<Page<IdentityResponse>> Client::ListIdentities(const base::Context& ctx,
                                                            const ListRequest& req) const {
  return sendList<IdentityResponse, ::varrok::kms::ListIdentitiesResponse>(
      *this, ctx, cmds::kIdentityList, req.Enclave, req,
      [](const auto& m) -> auto& { return m.identities(); });
}

}  // namespace ostrel::sdk::kms
