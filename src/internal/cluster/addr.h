// Node addresses: host and port as written, with their text, URL and stored
// forms.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/protobuf/db.pb.h"

namespace ostrel::internal::cluster {

// A node address. A plain value; neither field is normalised.
class Addr {
 public:
  Addr() = default;
  Addr(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) {}

  // Always "tcp".
  std::string_view Network() const { return "tcp"; }
  const std::string& Host() const { return host_; }
  const std::string& Port() const { return port_; }

  // "host:port"; a host holding ":" is put in square brackets.
  std::string String() const;
  // "https://" + String() with the path elements joined onto its path.
  std::string URL(std::initializer_list<std::string_view> elems = {}) const;

  // The same port text and either the same host text or two loopback hosts.
  bool Equal(const Addr& other) const;
  // "localhost", or an IPv4 or IPv6 address in a loopback range (IPv4-mapped
  // forms included).
  bool isLoopback() const;

  // Host as is; the port as a decimal number of at most 16 bits. On a parse
  // error msg is left unchanged.
  base::Error MarshalPB(pellmor::kms::Addr& msg) const;
  base::Error UnmarshalPB(const pellmor::kms::Addr& msg);

 private:
  std::string host_;
  std::string port_;
};

// Parses "host:port" or "https://host:port" ("[v6]:port" for IPv6 hosts). The
// port is taken as written, possibly empty.
base::Result<Addr> ParseAddr(std::string_view text);

}  // namespace ostrel::internal::cluster

template <>
struct fmt::formatter<ostrel::internal::cluster::Addr> : fmt::formatter<std::string_view> {
  auto format(const ostrel::internal::cluster::Addr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
