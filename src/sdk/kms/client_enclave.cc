// Enclave commands.
#include "sdk/kms/client.h"
#include "sdk/kms/client_ops.h"

namespace ostrel::sdk::kms {

// The new name travels in the message, while the empty enclave argument keeps it out of the
// request path and makes sendWrite use a fresh frame.
base::Error Client::CreateEnclave(const base::Context& ctx, const CreateEnclaveRequest& req) const {
  return sendWrite(*this, ctx, cmds::kEnclaveCreate, "", "", req);
}

base::Error Client::DeleteEnclave(const base::Context& ctx, const DeleteEnclaveRequest& req) const {
  return sendWrite(*this, ctx, cmds::kEnclaveDelete, "", "", req);
}

// An empty span returns an empty vector without sending anything.
base::Result<std::vector<EnclaveStatusResponse>> Client::EnclaveStatus(
    const base::Context& ctx, std::span<const EnclaveStatusRequest> reqs) const {
  return sendBatch<EnclaveStatusResponse>(*this, ctx, cmds::kEnclaveStatus, "", reqs);
}

// req.Enclave is not used: a request with Enclave "x" still goes out with an empty enclave.
base::Result<Page<EnclaveStatusResponse>> Client::ListEnclaves(const base::Context& ctx,
                                                               const ListRequest& req) const {
  return sendList<EnclaveStatusResponse, ::varrok::kms::ListEnclavesResponse>(
      *this, ctx, cmds::kEnclaveList, "", req, [](const auto& m) -> auto& { return m.enclaves(); });
}

}  // namespace ostrel::sdk::kms
