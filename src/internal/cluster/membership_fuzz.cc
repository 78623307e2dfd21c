// Reads arbitrary bytes as a node address and as a membership message, binary
// and JSON (memberships arrive from peers). Whatever parses must print a text
// that parses back to the same value, and a membership that reads must write
// again and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/cluster/addr.h"
#include "internal/cluster/cluster.h"
#include "sdk/kms/protobuf/codec.h"

namespace cluster = ostrel::internal::cluster;
namespace pb = ostrel::sdk::kms::protobuf;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void addr(std::string_view text) {
  auto a = cluster::ParseAddr(text);
  if (!a) {
    check(a.error().Message().starts_with("cluster: invalid addr: "));
    return;
  }
  check(!a->Host().empty() && a->Equal(*a));
  auto back = cluster::ParseAddr(a->String());
  check(back.has_value() && back->Host() == a->Host() && back->Port() == a->Port());
  pellmor::kms::Addr msg;
  if (!a->MarshalPB(msg)) check(msg.host() == a->Host() && msg.port() <= 65535);
}

void membership(const pellmor::kms::Cluster& msg) {
  cluster::Cluster c;
  if (c.UnmarshalPB(msg)) return check(c.empty());
  check(c.size() == static_cast<size_t>(msg.nodes_size()));
  for (auto a = c.begin(); a != c.end(); ++a)
    for (auto b = c.begin(); b != a; ++b) check(!a->second.Equal(b->second));
  pellmor::kms::Cluster again;
  check(!c.MarshalPB(again));
  cluster::Cluster back;
  check(!back.UnmarshalPB(again) && back.size() == c.size());
  for (const auto& [id, a] : c) check(back.Get(id) && back.Get(id)->String() == a.String());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  addr(text);
  pellmor::kms::Cluster msg;
  if (!pb::DecodeBinary(text, msg)) membership(msg);
  if (!pb::DecodeJSON(text, msg)) membership(msg);
  return 0;
}
