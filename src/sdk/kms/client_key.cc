// Key commands.
#include "sdk/kms/client.h"
#include "sdk/kms/client_ops.h"

namespace ostrel::sdk::kms {

// The key type and name are in the message, and the enclave is only in the request's addressing.
base::Error Client::CreateKey(const base::Context& ctx, std::string_view enclave,
                              const CreateKeyRequest& req) const {
  return sendWrite(*this, ctx, cmds::kKeyCreate, enclave, "", req);
}

// A request that sets both Version and AllVersions fails to encode, so that error comes back as it
// is and nothing is sent.
base::Error Client::DeleteKey(const base::Context& ctx, std::string_view enclave,
                              const DeleteKeyRequest& req) const {
  return sendWrite(*this, ctx, cmds::kKeyDelete, enclave, "", req);
}

base::Error Client::ImportKey(const base::Context& ctx, std::string_view enclave,
                              const ImportKeyRequest& req) const {
  return sendWrite(*this, ctx, cmds::kKeyImport, enclave, "", req);
}

base::Result<std::vector<KeyStatusResponse>> Client::KeyStatus(
    const base::Context& ctx, std::string_view enclave,
    std::span<const KeyStatusRequest> reqs) const {
  return sendBatch<KeyStatusResponse>(*this, ctx, cmds::kKeyStatus, enclave, reqs);
}

// Answers are matched to requests by position: the second plaintext belongs to the second request,
// so callers must keep their own order.
base::Result<std::vector<DecryptResponse>> Client::Decrypt(
    const base::Context& ctx, std::string_view enclave,
    std::span<const DecryptRequest> reqs) const {
  return sendBatch<DecryptResponse>(*this, ctx, cmds::kKeyDecrypt, enclave, reqs);
}

base::Result<std::vector<GenerateKeyResponse>> Client::GenerateKey(
    const base::Context& ctx, std::string_view enclave,
    std::span<const GenerateKeyRequest> reqs) const {
  return sendBatch<GenerateKeyResponse>(*this, ctx, cmds::kKeyGenerate, enclave, reqs);
}

// The extra size makes the buffer start large enough: a 300-byte message asks for 128 + 300 = 428
// bytes, where the plain overload would ask for 128.
base::Result<std::vector<MACResponse>> Client::MAC(const base::Context& ctx,
                                                   std::string_view enclave,
                                                   std::span<const MACRequest> reqs) const {
  // A MAC request carries its whole message.
  return sendBatch<MACResponse>(*this, ctx, cmds::kKeyMAC, enclave, reqs,
                                [](const MACRequest& r) { return r.Message.size(); });
}

// A key that cannot be converted, such as one of an unknown type, fails the whole page instead of
// being skipped, so callers never get a page with silent gaps.
base::Result<Page<KeyStatusResponse>> Client::ListKeys(const base::Context& ctx,
                                                       const ListRequest& req) const {
  return sendList<KeyStatusResponse, ::varrok::kms::ListKeysResponse>(
      *this, ctx, cmds::kKeyList, req.Enclave, req,
      [](const auto& m) -> auto& { return m.keys(); });
}

}  // namespace ostrel::sdk::kms
