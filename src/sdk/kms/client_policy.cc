// Policy commands.
#include "sdk/kms/client.h"
#include "sdk/kms/client_ops.h"

namespace ostrel::sdk::kms {

// Create, delete and assign share one shape: the command constant selects the operation, req is
// passed on unchanged, and the caller gets back only an error, as these writes carry no result.
base::Error Client::CreatePolicy(const base::Context& ctx, std::string_view enclave,
                                 const CreatePolicyRequest& req) const {
  return sendWrite(*this, ctx, cmds::kPolicyCreate, enclave, "", req);
}

base::Error Client::DeletePolicy(const base::Context& ctx, std::string_view enclave,
                                 const DeletePolicyRequest& req) const {
  return sendWrite(*this, ctx, cmds::kPolicyDelete, enclave, "", req);
}

base::Error Client::AssignPolicy(const base::Context& ctx, std::string_view enclave,
                                 const AssignPolicyRequest& req) const {
  return sendWrite(*this, ctx, cmds::kPolicyAssign, enclave, "", req);
}

base::Result<std::vector<PolicyResponse>> Client::GetPolicy(
    const base::Context& ctx, std::string_view enclave, std::span<const PolicyRequest> reqs) const {
  // The whole span goes into a single sendBatch call, so the caller gets either a vector of
  // responses or one error.
  return sendBatch<PolicyResponse>(*this, ctx, cmds::kPolicyGet, enclave, reqs);
}

base::Result<std::vector<PolicyStatusResponse>> Client::PolicyStatus(
    const base::Context& ctx, std::string_view enclave, std::span<const PolicyRequest> reqs) const {
  // Takes the same PolicyRequest items as GetPolicy; only the command and the response type
  // differ.
  return sendBatch<PolicyStatusResponse>(*this, ctx, cmds::kPolicyStatus, enclave, reqs);
}

base::Result<Page<PolicyStatusResponse>> Client::ListPolicies(const base::Context& ctx,
                                                              const ListRequest& req) const {
  // The lambda's auto& return type hands sendList a reference to the message's own list; plain
  // deduction would copy it.
  return sendList<PolicyStatusResponse, ::varrok::kms::ListPoliciesResponse>(
      *this, ctx, cmds::kPolicyList, req.Enclave, req,
      [](const auto& m) -> auto& { return m.policies(); });
}

}  // namespace ostrel::sdk::kms
