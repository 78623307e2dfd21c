// Test doubles: a recording response writer and in-memory bodies.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "base/base64.h"
#include "internal/api/http.h"

namespace ostrel::internal::api::testing {

// Records what a handler writes. Deadlines are taken when can_deadline is
// set, refused with deadline_err when that is set.
class Recorder : public ResponseWriter {
 public:
  api::Header& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  base::Error Write(std::span<const uint8_t> d) override {
    if (status == 0) status = 200;
    body.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {};
  }
  base::Error SetReadDeadline(Deadline d) override {
    if (deadline_err) return deadline_err;
    if (!can_deadline) return ErrNotSupported();
    read_deadline = d;
    return {};
  }
  base::Error SetWriteDeadline(Deadline d) override {
    if (deadline_err) return deadline_err;
    if (!can_deadline) return ErrNotSupported();
    write_deadline = d;
    return {};
  }
  bool CloseAfterReply() override {
    close_after = true;
    return true;
  }
  bool Abort() override {
    aborted = true;
    return true;
  }

  std::string get(std::string_view name) const {
    auto it = header.find(name);
    return it == header.end() ? std::string() : std::string(it->value());
  }
  bool has(std::string_view name) const { return header.find(name) != header.end(); }

  api::Header header;
  int status = 0;
  std::string body;
  bool can_deadline = true;
  base::Error deadline_err;
  std::optional<Deadline> read_deadline, write_deadline;
  bool close_after = false;
  bool aborted = false;
};

// A body that hands out its bytes in reads of at most chunk bytes, counting
// what was taken.
class StringBody : public base::Reader {
 public:
  explicit StringBody(std::string data, size_t chunk = 1 << 20)
      : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  size_t taken() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// A TLS connection object that never handshook: it has no peer certificate.
class UnconnectedTLS {
 public:
  UnconnectedTLS() : ctx_(SSL_CTX_new(TLS_server_method())), ssl_(SSL_new(ctx_)) {}
  ~UnconnectedTLS() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  SSL* get() const { return ssl_; }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
};

}  // namespace ostrel::internal::api::testing
