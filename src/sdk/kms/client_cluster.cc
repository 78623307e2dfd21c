// Cluster commands: membership, status, cluster definition and HSM entries.
#include "sdk/kms/client.h"
#include "sdk/kms/client_ops.h"

namespace ostrel::sdk::kms {

// The host is added to the client's own balancer list only once the write has succeeded, so a
// request that fails to encode or is refused leaves the list as it was. Adding a host that is
// already there lists it twice.
base::Error Client::AddNode(const base::Context& ctx, const AddClusterNodeRequest& req) const {
  if (base::Error err = sendWrite(*this, ctx, cmds::kClusterAddNode, "", "", req)) return err;
  lb_->AddHost(req.Host);
  return {};
}

// The write goes out while the host is still in the list, so even the last endpoint can carry its
// own removal.
base::Error Client::RemoveNode(const base::Context& ctx,
                               const RemoveClusterNodeRequest& req) const {
  if (base::Error err = sendWrite(*this, ctx, cmds::kClusterRemoveNode, "", "", req)) return err;
  lb_->RemoveHost(req.Host);
  return {};
}

base::Result<ClusterStatusResponse> Client::ClusterStatus(const base::Context& ctx,
                                                          const ClusterStatusRequest& req) const {
  base::Bytes frame;
  if (base::Error err =
          cmds::Encode<::varrok::kms::ClusterStatusRequest>(frame, cmds::kClusterStatus, req))
    return base::Fail(std::move(err));
  base::Result<Response> resp = Send(ctx, BatchRequest{.Body = frame});
  if (!resp) return base::Fail(resp.error());
  // Only the first decoded frame is returned, and a further one is dropped.
  base::Result<std::vector<ClusterStatusResponse>> status =
      decodeResponse<ClusterStatusResponse>(*resp, cmds::kClusterStatus, 1);
  // Closing before the checks releases the body on the failure paths too.
  resp->Body->Close();
  if (!status) return base::Fail(status.error());
  // An empty body decodes without error to no items, and front() on an empty vector is undefined.
  if (status->empty())
    return base::Fail(
        HostError(resp->RequestHost, base::Error::New("kms: response contains no cluster status")));
  return std::move(status->front());
}

// Unlike the other writes here, this one passes a host, so it goes to that node instead of a
// balanced one.
base::Error Client::EditCluster(const base::Context& ctx, const EditClusterRequest& req) const {
  return sendWrite(*this, ctx, cmds::kClusterEdit, "", req.Host, req);
}

base::Error Client::AddHSM(const base::Context& ctx, const AddHSMRequest& req) const {
  return sendWrite(*this, ctx, cmds::kClusterAddHSM, "", "", req);
}

base::Error Client::RemoveHSM(const base::Context& ctx, const RemoveHSMRequest& req) const {
  return sendWrite(*this, ctx, cmds::kClusterRemoveHSM, "", "", req);
}

}  // namespace ostrel::sdk::kms
