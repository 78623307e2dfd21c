// The shapes that the client's command operations share: a single write, a
// batch and a list page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sdk/kms/client.h"
#include "sdk/kms/cmds/frame.h"
#include "sdk/kms/decode.h"
#include "sdk/kms/host_error.h"
#include "sdk/kms/internal/pool/pool.h"
#include "sdk/kms/page.h"
#include "sdk/kms/protobuf/marshal.h"

namespace ostrel::sdk::kms {

// Sends req as the one frame of a write of cmd and leaves the reply unread.
// Enclave writes encode into a small pooled buffer, cluster writes into a
// fresh one. Encoding errors come back unchanged and nothing is sent.
template <class V>
base::Error sendWrite(const Client& c, const base::Context& ctx, cmds::Command cmd,
                      std::string_view enclave, std::string_view host, const V& req) {
  using M = protobuf::MarshalMessageOf<V>;
  auto send = [&](const base::Bytes& frame) -> base::Error {
    base::Result<Response> resp = c.Send(
        ctx,
        BatchRequest{.Host = std::string(host), .Enclave = std::string(enclave), .Body = frame});
    if (!resp) return resp.error();
    resp->Body->Close();
    return {};
  };
  if (enclave.empty()) {
    base::Bytes frame;
    if (base::Error err = cmds::Encode<M>(frame, cmd, req)) return err;
    return send(frame);
  }
  internal::pool::Buffer frame(128);
  if (base::Error err = cmds::Encode<M>(*frame, cmd, req)) return err;
  return send(*frame);
}

// Sends one frame of cmd per request as one batch and reads one answer per
// reply frame. No requests: no answers and nothing sent. extra gives the
// bytes a request needs beyond the 128 that the buffer starts with.
template <class R, class V, class Extra>
base::Result<std::vector<R>> sendBatch(const Client& c, const base::Context& ctx, cmds::Command cmd,
                                       std::string_view enclave, std::span<const V> reqs,
                                       Extra extra) {
  using M = protobuf::MarshalMessageOf<V>;
  if (reqs.empty()) return std::vector<R>{};
  size_t size = 0;
  for (const V& r : reqs) size += 128 + extra(r);
  internal::pool::Buffer body(size);
  for (const V& r : reqs) {
    if (base::Error err = cmds::Encode<M>(*body, cmd, r)) return base::Fail(HostError("", err));
  }
  base::Result<Response> resp =
      c.Send(ctx, BatchRequest{.Enclave = std::string(enclave), .Body = *body});
  if (!resp) return base::Fail(resp.error());
  base::Result<std::vector<R>> out = decodeResponse<R>(*resp, cmd, reqs.size());
  resp->Body->Close();
  return out;
}

template <class R, class V>
base::Result<std::vector<R>> sendBatch(const Client& c, const base::Context& ctx, cmds::Command cmd,
                                       std::string_view enclave, std::span<const V> reqs) {
  return sendBatch<R>(c, ctx, cmd, enclave, reqs, [](const V&) { return size_t{0}; });
}

// Fetches one page of the listing cmd: PageMsg is the reply's message, items
// picks its repeated items from it.
template <class R, class PageMsg, class Items>
base::Result<Page<R>> sendList(const Client& c, const base::Context& ctx, cmds::Command cmd,
                               std::string_view enclave, const ListRequest& req, Items items) {
  base::Bytes frame;
  if (base::Error err = cmds::Encode<::varrok::kms::ListRequest>(frame, cmd, req))
    return base::Fail(std::move(err));
  base::Result<Response> resp =
      c.Send(ctx, BatchRequest{.Enclave = std::string(enclave), .Body = frame});
  if (!resp) return base::Fail(resp.error());
  PageMsg msg;
  base::Error err = decodeResponseMessage(*resp, cmd, msg);
  resp->Body->Close();
  if (err) return base::Fail(std::move(err));

  Page<R> page;
  page.ContinueAt = msg.continueat();
  const auto& list = items(msg);
  page.Items.reserve(static_cast<size_t>(list.size()));
  for (const auto& m : list) {
    R item;
    if (base::Error e = item.UnmarshalPB(m)) return base::Fail(HostError(resp->RequestURL.Host, e));
    page.Items.push_back(std::move(item));
  }
  return page;
}

}  // namespace ostrel::sdk::kms
