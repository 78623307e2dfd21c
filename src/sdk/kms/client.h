// The client of a cluster: its construction, the request path for command
// batches and what the operations of this package share.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sdk/kms/body_streams.h"
#include "sdk/kms/certificate.h"
#include "sdk/kms/cluster_requests.h"
#include "sdk/kms/config.h"
#include "sdk/kms/enclave_requests.h"
#include "sdk/kms/enclave_responses.h"
#include "sdk/kms/identity_requests.h"
#include "sdk/kms/identity_responses.h"
#include "sdk/kms/internal/https/http.h"
#include "sdk/kms/internal/https/load_balancer.h"
#include "sdk/kms/key_requests.h"
#include "sdk/kms/key_responses.h"
#include "sdk/kms/list_request.h"
#include "sdk/kms/log_request.h"
#include "sdk/kms/log_stream.h"
#include "sdk/kms/page.h"
#include "sdk/kms/policy_requests.h"
#include "sdk/kms/policy_responses.h"
#include "sdk/kms/service_requests.h"
#include "sdk/kms/status_responses.h"

namespace ostrel::sdk::kms {

// The argument of Send.
struct BatchRequest {
  // A server to which the request goes directly; empty: the balancer chooses.
  std::string Host{};
  // The enclave of the commands; empty for cluster commands.
  std::string Enclave{};
  // Command frames back to back; must stay alive until Send returns.
  std::span<const uint8_t> Body{};
};

// Built only by NewClient; nothing in it changes afterwards but the
// balancer's host list and suspensions. Safe for use by many threads at once:
// the client holds no lock of its own, its transport and balancer are
// thread-safe.
class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Posts a batch to "/v1/kms", or to "/v1/kms/" and the enclave name as one
  // escaped path segment. Returns the response of status 200 with its body
  // unread (the caller reads it; destroying the response closes it), or a
  // HostError: a transport failure, or the API error read from a reply of any
  // other status. Errors name Host as passed, or the balancer's endpoint with
  // "https://" in front.
  base::Result<Response> Send(const base::Context& ctx, const BatchRequest& req) const;

  // A copy of the balancer's current host list.
  std::vector<std::string> Hosts() const;

  // One operation per API command (client_cluster.cc, client_enclave.cc,
  // client_key.cc, client_policy.cc, client_identity.cc). Writes send one
  // frame and leave the reply unread; batches send one frame per request in
  // one request and return one value per reply frame, nothing for no
  // requests; lists return one page. All but EditCluster with a Host are
  // balanced. Errors are Send's, the reply readers' (HostErrors), or the
  // encoder's: unchanged for writes and lists, in a HostError without a host
  // for batches.

  // On success the host joins the balancer's list, as passed.
  base::Error AddNode(const base::Context& ctx, const AddClusterNodeRequest& req) const;
  // On success every list entry equal to the host leaves the balancer's list.
  base::Error RemoveNode(const base::Context& ctx, const RemoveClusterNodeRequest& req) const;
  // The first status of the reply.
  base::Result<ClusterStatusResponse> ClusterStatus(const base::Context& ctx,
                                                    const ClusterStatusRequest& req) const;
  // Sent directly to req.Host; balanced when it is empty.
  base::Error EditCluster(const base::Context& ctx, const EditClusterRequest& req) const;
  base::Error AddHSM(const base::Context& ctx, const AddHSMRequest& req) const;
  base::Error RemoveHSM(const base::Context& ctx, const RemoveHSMRequest& req) const;

  base::Error CreateEnclave(const base::Context& ctx, const CreateEnclaveRequest& req) const;
  base::Error DeleteEnclave(const base::Context& ctx, const DeleteEnclaveRequest& req) const;
  base::Result<std::vector<EnclaveStatusResponse>> EnclaveStatus(
      const base::Context& ctx, std::span<const EnclaveStatusRequest> reqs) const;
  // req.Enclave is not used.
  base::Result<Page<EnclaveStatusResponse>> ListEnclaves(const base::Context& ctx,
                                                         const ListRequest& req) const;

  base::Error CreateKey(const base::Context& ctx, std::string_view enclave,
                        const CreateKeyRequest& req) const;
  base::Error DeleteKey(const base::Context& ctx, std::string_view enclave,
                        const DeleteKeyRequest& req) const;
  base::Error ImportKey(const base::Context& ctx, std::string_view enclave,
                        const ImportKeyRequest& req) const;
  base::Result<std::vector<KeyStatusResponse>> KeyStatus(
      const base::Context& ctx, std::string_view enclave,
      std::span<const KeyStatusRequest> reqs) const;
  base::Result<std::vector<DecryptResponse>> Decrypt(const base::Context& ctx,
                                                     std::string_view enclave,
                                                     std::span<const DecryptRequest> reqs) const;
  base::Result<std::vector<GenerateKeyResponse>> GenerateKey(
      const base::Context& ctx, std::string_view enclave,
      std::span<const GenerateKeyRequest> reqs) const;
  base::Result<std::vector<MACResponse>> MAC(const base::Context& ctx, std::string_view enclave,
                                             std::span<const MACRequest> reqs) const;
  // The enclave is req.Enclave.
  base::Result<Page<KeyStatusResponse>> ListKeys(const base::Context& ctx,
                                                 const ListRequest& req) const;

  base::Error CreatePolicy(const base::Context& ctx, std::string_view enclave,
                           const CreatePolicyRequest& req) const;
  base::Error DeletePolicy(const base::Context& ctx, std::string_view enclave,
                           const DeletePolicyRequest& req) const;
  base::Error AssignPolicy(const base::Context& ctx, std::string_view enclave,
                           const AssignPolicyRequest& req) const;
  base::Result<std::vector<PolicyResponse>> GetPolicy(const base::Context& ctx,
                                                      std::string_view enclave,
                                                      std::span<const PolicyRequest> reqs) const;
  base::Result<std::vector<PolicyStatusResponse>> PolicyStatus(
      const base::Context& ctx, std::string_view enclave,
      std::span<const PolicyRequest> reqs) const;
  base::Result<Page<PolicyStatusResponse>> ListPolicies(const base::Context& ctx,
                                                        const ListRequest& req) const;

  base::Error CreateIdentity(const base::Context& ctx, std::string_view enclave,
                             const CreateIdentityRequest& req) const;
  base::Error DeleteIdentity(const base::Context& ctx, std::string_view enclave,
                             const DeleteIdentityRequest& req) const;
  base::Result<std::vector<IdentityResponse>> GetIdentity(
      const base::Context& ctx, std::string_view enclave,
      std::span<const IdentityRequest> reqs) const;
  base::Result<Page<IdentityResponse>> ListIdentities(const base::Context& ctx,
                                                      const ListRequest& req) const;

  // Service endpoints (client_service.cc). Errors are HostErrors naming the
  // host as passed, or the balancer's endpoint with "https://" in front.

  // GET "/v1/health/live" at every host (all endpoints when none is given),
  // in parallel; the failures joined in host order.
  base::Error Live(const base::Context& ctx, const LivenessRequest& req) const;
  // POST "/v1/debug/restart?self" at every host in parallel, or
  // "/v1/debug/restart" once through the balancer when none is given.
  base::Error Restart(const base::Context& ctx, const RestartRequest& req) const;
  base::Error StartProfiling(const base::Context& ctx, const StartProfilingRequest& req) const;
  // Errors of reading the answer are returned as they are.
  base::Result<ProfileStatusResponse> ProfilingStatus(const base::Context& ctx,
                                                      const ProfilingStatusRequest& req) const;
  // The profile archive, decompressed when the reply is gzip-encoded.
  base::Result<ProfileResponse> StopProfiling(const base::Context& ctx,
                                              const StopProfilingRequest& req) const;
  // The database snapshot, decompressed when the reply is gzip-encoded;
  // balanced when req.Host is empty.
  base::Result<ReadDBResponse> ReadDB(const base::Context& ctx, const ReadDBRequest& req) const;
  base::Error WriteDB(const base::Context& ctx, const WriteDBRequest& req) const;
  // The log stream of req.Host, or of the balancer's choice when it is empty.
  base::Result<LogResponse> Logs(const base::Context& ctx, const LogRequest& req) const;

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(Config cfg);
  friend struct clientTestPeer;
  Client() = default;

  // GET "/v1/health/live" directly at host: no error when it answers 200.
  // The balancer probes suspended endpoints with it.
  base::Error live(const base::Context& ctx, const std::string& host) const;

  // A request goes exactly to the host in its URL.
  std::shared_ptr<internal::https::Transport> direct_;
  // The balancer chooses the host and fails over; declared last so that its
  // prober stops before the rest goes.
  std::unique_ptr<internal::https::LoadBalancer> lb_;
};

// Checks cfg and builds a client; nothing is sent. Errors: the four
// "kms: invalid config: ..." messages, or GenerateCertificate's.
base::Result<std::unique_ptr<Client>> NewClient(Config cfg);

// An endpoint as the client keeps it: surrounding white space trimmed, then
// one leading "http://" removed, then one leading "https://".
std::string normalizeEndpoint(std::string_view endpoint);

// host with a leading "http://" removed and "https://" in front unless it
// begins with it already.
std::string httpsURL(std::string_view host);

// The API error of a reply whose status is not 200: its status and the message
// read from its body. Closes the body.
base::Error errorFromResponse(Response& resp);

// A transport failure as HostError reports it: it tells whether it timed out.
base::Error transportError(const base::Error& err);

}  // namespace ostrel::sdk::kms
