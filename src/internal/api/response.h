// Package-internal: the response writer of a served connection.
#pragma once

#include <atomic>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdint>
#include <string>

#include "internal/api/http.h"
#include "internal/api/target.h"
#include "internal/api/watchdog.h"

namespace ostrel::internal::api {

// Body bytes kept back before the header goes out: a handler that writes
// less and returns gets a "Content-Length" instead of chunks.
inline constexpr size_t kResponseBuffer = 4096;
// Pending output written to the connection once it grows past this.
inline constexpr size_t kOutputBuffer = 16384;

template <class S>
class connResponse final : public ResponseWriter {
 public:
  // stall: the longest one write may go without progress, 0 for no limit.
  connResponse(S& stream, ConnControl& ctl, int64_t stall, int version, bool head, bool close,
               const std::atomic<bool>& shutting)
      : stream_(stream),
        ctl_(ctl),
        stall_(stall),
        version_(version),
        head_(head),
        close_(close),
        shutting_(shutting) {}

  api::Header& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;                   // only the first counts
    if (status >= 100 && status < 200) return;  // informational: not sent
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    if (auto it = header_.find(boost::beast::http::field::content_length); it != header_.end()) {
      std::string_view v = it->value();
      int64_t n = -1;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && p == v.data() + v.size() && n >= 0)
        declared_ = n;
      else
        header_.erase(boost::beast::http::field::content_length);
    }
  }

  base::Error Write(std::span<const uint8_t> data) override {
    if (!failed_ && ctl_.WasCut()) failed_ = base::Error::New("api: connection closed");
    if (failed_) return failed_;
    if (status_ == 0) WriteHeader(200);
    if (!bodyAllowed())
      return base::Error::New("api: request method or response status code does not allow body");
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_)
      return base::Error::New("api: wrote more than the declared Content-Length");
    written_ += static_cast<int64_t>(data.size());
    if (head_ || data.empty()) return {};
    if (!header_sent_) {
      held_.append(reinterpret_cast<const char*>(data.data()), data.size());
      if (held_.size() <= kResponseBuffer) return {};
      sendHeader(false);
    } else {
      appendBody(data);
    }
    if (out_.size() >= kOutputBuffer) flush();
    return failed_;
  }

  void Flush() override {
    if (failed_) return;
    if (status_ == 0) WriteHeader(200);
    if (!header_sent_) sendHeader(false);
    flush();
  }

  base::Error SetReadDeadline(Deadline d) override {
    if (ctl_.WasCut()) return base::Error::New("api: connection closed");
    ctl_.SetReadDeadline(steadyNanos(d));
    return {};
  }
  base::Error SetWriteDeadline(Deadline d) override {
    if (ctl_.WasCut()) return base::Error::New("api: connection closed");
    ctl_.SetWriteDeadline(steadyNanos(d));
    return {};
  }
  bool CloseAfterReply() override {
    close_ = true;
    return true;
  }
  bool Abort() override {
    if (!failed_) failed_ = base::Error::New("api: response aborted");
    held_.clear();
    out_.clear();
    close_ = true;
    ctl_.Cut();
    return true;
  }

  // The request carries "Expect: 100-continue" and a body.
  void expectContinue(bool e) { expect_ = e; }
  // Before the first body read: tells the client to send the body.
  void sendContinue() {
    if (!expect_ || continue_sent_ || header_sent_ || failed_) return;
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    write(boost::asio::buffer(kContinue.data(), kContinue.size()));
  }
  // The client still waits for permission to send the body.
  bool continuePending() const { return expect_ && !continue_sent_; }

  // Completes the response when the handler has returned.
  void finish() {
    if (failed_) return;
    if (status_ == 0) WriteHeader(200);
    if (!header_sent_) {
      sendHeader(true);
    } else if (chunked_) {
      out_ += "0\r\n\r\n";
    }
    // A body shorter than declared: only closing tells the client.
    if (declared_ >= 0 && written_ < declared_ && bodyAllowed() && !head_) close_ = true;
    flush();
  }

  bool failed() const { return static_cast<bool>(failed_); }
  bool closing() const { return close_; }

 private:
  bool bodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }

  void appendBody(std::span<const uint8_t> data) {
    if (chunked_) {
      char size[20];
      auto r = std::to_chars(size, size + sizeof size, data.size(), 16);
      out_.append(size, r.ptr).append("\r\n");
      out_.append(reinterpret_cast<const char*>(data.data()), data.size()).append("\r\n");
    } else {
      out_.append(reinterpret_cast<const char*>(data.data()), data.size());
    }
  }

  // Puts the status line and header lines in front of the held body bytes.
  void sendHeader(bool final) {
    namespace http = boost::beast::http;
    header_sent_ = true;
    if (declared_ < 0 && bodyAllowed()) {
      if (final) {
        declared_ = written_;
        header_.set(http::field::content_length, std::to_string(written_));
      } else if (version_ == 11) {
        chunked_ = true;
        header_.set(http::field::transfer_encoding, "chunked");
      } else {
        close_ = true;  // HTTP/1.0: the end of the body is the end of the connection
      }
    }
    if (!bodyAllowed()) {
      header_.erase(http::field::content_length);
      header_.erase(http::field::transfer_encoding);
    }
    // The client may hold back a body it was not asked for; then the
    // connection cannot carry another request.
    if (expect_ && !continue_sent_) close_ = true;
    if (shutting_.load()) close_ = true;
    if (close_)
      header_.set(http::field::connection, "close");
    else if (version_ == 10)
      header_.set(http::field::connection, "keep-alive");
    if (header_.find(http::field::date) == header_.end())
      header_.set(http::field::date, httpDate());

    std::string head;
    head.reserve(256);
    head.append(version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ").append(std::to_string(status_));
    head.push_back(' ');
    std::string_view reason = http::obsolete_reason(static_cast<http::status>(status_));
    head.append(reason == "<unknown-status>" ? "status code " + std::to_string(status_)
                                             : std::string(reason));
    head.append("\r\n");
    for (const auto& f : header_) {
      head.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
    }
    head.append("\r\n");
    out_.insert(0, head);
    std::string held = std::move(held_);
    held_.clear();
    if (!head_ && !held.empty())
      appendBody(std::span(reinterpret_cast<const uint8_t*>(held.data()), held.size()));
  }

  void flush() {
    if (out_.empty() || failed_) return;
    write(boost::asio::buffer(out_));
    out_.clear();
  }

  // Each piece must go out within the stall limit, whatever the route's
  // deadlines: a client that stops reading cannot hold the thread.
  void write(boost::asio::const_buffer b) {
    boost::system::error_code ec;
    while (b.size() > 0 && !ec) {
      if (stall_) ctl_.SetProgressDeadline(nowNanos() + stall_);
      size_t n = stream_.write_some(b, ec);
      b += n;
    }
    if (stall_) ctl_.SetProgressDeadline(0);
    if (ec) {
      failed_ = base::Errorf("api: write: {}", ec.message());
      ctl_.CancelContext();
    }
  }

  S& stream_;
  ConnControl& ctl_;
  const int64_t stall_;
  const int version_;
  const bool head_;
  bool close_;
  const std::atomic<bool>& shutting_;
  api::Header header_;
  int status_ = 0;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool expect_ = false;
  bool continue_sent_ = false;
  std::string held_;  // body bytes before the header is sent
  std::string out_;   // bytes to write
  base::Error failed_;
};

}  // namespace ostrel::internal::api
