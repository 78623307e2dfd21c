/*
 * Loads, stores and initialises the cluster definition file. Reading passes the bytes through the
 * JSON decoder into a message and then through UnmarshalPB; writing checks a message first and
 * then encodes the text from the Cluster itself. Init reads the file, creates or replaces it where
 * allowed, and after a write returns what it read back.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/os_error.h"
#include "internal/aio/write_file.h"
#include "internal/cluster/cluster.h"
#include "sdk/kms/protobuf/codec.h"
#include "sdk/kms/protobuf/utf8.h"

namespace ostrel::internal::cluster {

namespace {

base::Result<std::string> readAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::NewPathError("open", path, errno));
  std::string data;
  char buf[4096];
  // A read interrupted by a signal (EINTR) matches no branch and is tried again.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Built before close(), which may overwrite errno.
      base::Error err = base::NewPathError("read", path, errno);
      ::close(fd);
      return base::Fail(err);
    }
  }
  ::close(fd);
  return data;
}

void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Unsigned, because a signed char of 0x80 or more would be negative and count as a control
  // character below.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// The message as the canonical JSON mapping, four spaces per level, map keys
// in ascending numeric order.
std::string encodeFile(const Cluster& cluster) {
  if (cluster.empty()) return "{}\n";
  std::string out = "{\n    \"nodes\": {\n";
  bool first = true;
  for (const auto& [id, addr] : cluster) {
    if (!first) out += ",\n";
    first = false;
    out += "        \"" + std::to_string(id) + "\": ";
    appendJSONString(out, addr.String());
  }
  out += "\n    }\n}\n";
  return out;
}

base::Result<Cluster> writeAndRead(const std::string& path, const Cluster& cluster) {
  if (base::Error err = WriteCluster(path, cluster)) return base::Fail(err);
  return ReadCluster(path);
}

}  // namespace

base::Result<Cluster> ReadCluster(const std::string& path) {
  auto data = readAll(path);
  if (!data) return base::Fail(data.error());
  pellmor::kms::Cluster msg;
  if (base::Error err = sdk::kms::protobuf::DecodeJSON(*data, msg)) return base::Fail(err);
  Cluster cluster;
  if (base::Error err = cluster.UnmarshalPB(msg)) return base::Fail(err);
  return cluster;
}

base::Error WriteCluster(const std::string& path, const Cluster& cluster) {
  // The message serves only the checks. encodeFile walks the cluster's own map, which is ordered,
  // while a protobuf map is not.
  pellmor::kms::Cluster msg;
  if (base::Error err = cluster.MarshalPB(msg)) return err;
  if (base::Error err = sdk::kms::protobuf::CheckUTF8(msg)) return err;
  std::string text = encodeFile(cluster);
  return aio::WriteFile(path, base::AsBytes(text), 0640);
}

base::Result<Cluster> Init(const std::string& path, const std::string& host,
                           const std::string& port) {
  Addr self(host, port);
  auto cluster = ReadCluster(path);
  if (!cluster) {
    // Only absence leads to a new file; a file that cannot be read or parsed is not overwritten.
    if (!base::IsNotExist(cluster.error())) return cluster;
    cluster = writeAndRead(path, Cluster({{0, self}}));
    if (!cluster) return cluster;
  }
  if (cluster->Lookup(self)) return cluster;
  // With two or more members the file stays as it is, since replacing it would discard the other
  // nodes' addresses.
  if (cluster->size() <= 1) return writeAndRead(path, Cluster({{0, self}}));
  std::string members;
  for (const auto& [id, addr] : *cluster) {
    if (!members.empty()) members += ' ';
    members += addr.String();
  }
  return base::Fail(base::Errorf("server {} not part of cluster [{}]", self.String(), members));
}

}  // namespace ostrel::internal::cluster
