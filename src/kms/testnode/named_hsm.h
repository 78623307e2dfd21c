// A software HSM key under a name of its own, so that a test node can have
// several HSM entries and node keys. Test-only.
#pragma once

#include <memory>
#include <string>

#include "hsm/key.h"

namespace ostrel::kms::testnode {

class NamedHSM final : public hsm::HSM {
 public:
  NamedHSM(std::string name, hsm::Key key) : name_(std::move(name)), key_(std::move(key)) {}

  base::Error Close() override { return key_.Close(); }
  std::string Name() const override { return name_; }
  base::Result<mtls::PrivateKey> PrivateKey(const base::Context& ctx,
                                            std::span<const uint8_t> context) override {
    return key_.PrivateKey(ctx, context);
  }
  base::Result<base::Bytes> Seal(const base::Context& ctx,
                                 std::span<const uint8_t> plaintext) override {
    return key_.Seal(ctx, plaintext);
  }
  base::Result<base::Bytes> Unseal(const base::Context& ctx,
                                   std::span<const uint8_t> sealed) override {
    return key_.Unseal(ctx, sealed);
  }

 private:
  std::string name_;
  hsm::Key key_;
};

}  // namespace ostrel::kms::testnode
