// The command dispatch table: for each served command code, how its frame is
// decoded and which operation runs it. Operations are grouped by family, each
// family adding its rows in its own file.
#pragma once

#include <array>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/api/request.h"
#include "kms/access.h"
#include "sdk/kms/cmds/command.h"
#include "sdk/kms/cmds/frame.h"
#include "sdk/kms/key_requests.h"
#include "sdk/kms/protobuf/wipe.h"

namespace ostrel::kms {

class Server;

// What an operation is given besides its request value. Reads append exactly
// one answer frame to out; writes leave it alone.
struct opCall {
  Server& server;
  internal::api::Request& req;  // its Enclave and caller Identity
  const accessInfo& access;     // the caller's rights in req.Enclave
  const base::Context& ctx;     // the request's context
  base::Bytes& out;             // the answer buffer
};

// The decoded request value of one frame.
struct decoded {
  virtual ~decoded() = default;
};
// Request values that carry plaintexts, associated data or keys are cleared
// when they are dropped; the rest carry nothing secret.
inline void wipeBytes(base::Bytes& b) {
  if (!b.empty()) explicit_bzero(b.data(), b.size());
}
inline void wipeValue(sdk::kms::EncryptRequest& r) {
  wipeBytes(r.Plaintext);
  wipeBytes(r.AssociatedData);
}
inline void wipeValue(sdk::kms::DecryptRequest& r) { wipeBytes(r.AssociatedData); }
inline void wipeValue(sdk::kms::GenerateKeyRequest& r) { wipeBytes(r.AssociatedData); }
inline void wipeValue(sdk::kms::MACRequest& r) { wipeBytes(r.Message); }
inline void wipeValue(sdk::kms::ImportKeyRequest& r) { wipeBytes(r.Key); }
inline void wipeValue(sdk::kms::ImportKeyRingRequest& r) {
  for (auto& v : r.Versions) {
    wipeBytes(v.Key);
    wipeBytes(v.MACKey);
  }
}
template <class V>
void wipeValue(V&) {}

template <class V>
struct decodedValue final : decoded {
  ~decodedValue() override { wipeValue(value); }
  V value{};
};

// The typed value of d, which the table made for a command whose request
// type is V.
template <class V>
const V& valueOf(const decoded& d) {
  return static_cast<const decodedValue<V>&>(d).value;
}

// The typed value of d when its request type is V; nullptr otherwise.
template <class V>
const V* valueIf(const decoded& d) {
  auto* v = dynamic_cast<const decodedValue<V>*>(&d);
  return v ? &v->value : nullptr;
}

struct operation {
  sdk::kms::cmds::Command cmd;
  // Whether the operation appends an answer frame.
  bool reply = false;
  // Decodes the frame at the start of input into a fresh value; returns the
  // input after the frame.
  std::function<base::Result<std::span<const uint8_t>>(std::span<const uint8_t> input,
                                                       std::unique_ptr<decoded>& value)>
      decode;
  std::function<base::Error(opCall& call, const decoded& value)> run;
};

// Read-only once built, so shared by every request.
class dispatchTable {
 public:
  // Serves cmd: frames decode through the message M into the value V, and op
  // runs them. A second row for one code replaces the first.
  template <class M, class V>
  void add(sdk::kms::cmds::Command cmd, bool reply, base::Error (*op)(opCall&, const V&)) {
    operation o;
    o.cmd = cmd;
    o.reply = reply;
    o.decode = [cmd](std::span<const uint8_t> input, std::unique_ptr<decoded>& value)
        -> base::Result<std::span<const uint8_t>> {
      auto v = std::make_unique<decodedValue<V>>();
      M msg;
      auto rest = sdk::kms::cmds::DecodePB(input, cmd, &msg);
      if (rest) {
        if (base::Error err = v->value.UnmarshalPB(std::as_const(msg)))
          rest = base::Fail(std::move(err));
      }
      sdk::kms::protobuf::Wipe(msg);  // it held what the value now holds
      if (rest) value = std::move(v);
      return rest;
    };
    o.run = [op](opCall& call, const decoded& value) { return op(call, valueOf<V>(value)); };
    set(std::move(o));
  }
  void set(operation o);
  // The row of code; nullptr when the code is not served.
  const operation* find(uint16_t code) const;

 private:
  // Codes run up to 404.
  static constexpr size_t kCodes = 512;
  std::array<std::unique_ptr<operation>, kCodes> ops_;
};

// The node's table: every family's rows.
const dispatchTable& commandTable();

// The families. Each adds the rows of the operations it has.
void addClusterOps(dispatchTable& t);   // CLUSTER:*
void addEnclaveOps(dispatchTable& t);   // ENCLAVE:*
void addKeyOps(dispatchTable& t);       // KEY:*
void addPolicyOps(dispatchTable& t);    // POLICY:*
void addIdentityOps(dispatchTable& t);  // IDENTITY:*

}  // namespace ostrel::kms
