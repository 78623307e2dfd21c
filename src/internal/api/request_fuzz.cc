// Reads arbitrary bytes the ways the request framework takes them from the
// network: as a request body decoded by the negotiated encoding (with and
// without a body limit), as another node's answer or error reply, and as a
// request target. The first two input bytes pick the way, the header lines,
// the declared length, the read sizes and the message type.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/api/client.h"
#include "internal/api/encoding.h"
#include "internal/api/http.h"
#include "internal/api/request.h"
#include "internal/api/target.h"
#include "sdk/kms/protobuf/codec.h"
#include "sdk/kms/protobuf/log.pb.h"
#include "sdk/kms/protobuf/request.pb.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace api = ostrel::internal::api;
namespace base = ostrel::base;
namespace http = boost::beast::http;
namespace pb = ostrel::sdk::kms::protobuf;
namespace gp = google::protobuf;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Hands out its bytes in reads of at most chunk bytes.
class ChunkedBody final : public base::Reader {
 public:
  ChunkedBody(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    const size_t n = std::min({buf.size(), data_.size(), chunk_});
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t chunk_;
};

class Recorder final : public api::ResponseWriter {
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
  bool CloseAfterReply() override { return closeAfter = true; }

  api::Header header;
  int status = 0;
  std::string body;
  bool closeAfter = false;
};

// A new message of one of the API's types, chosen by pick.
std::unique_ptr<gp::Message> newMessage(uint8_t pick) {
  static const gp::Message* const kTypes[] = {
      &varrok::kms::ErrResponse::default_instance(),
      &varrok::kms::CreatePolicyRequest::default_instance(),
      &varrok::kms::ImportKeyRingRequest::default_instance(),
      &varrok::kms::CreateIdentityRequest::default_instance(),
      &varrok::kms::LogRequest::default_instance(),
      &varrok::kms::EditClusterRequest::default_instance(),
      &varrok::kms::ServerStatusResponse::default_instance(),
      &varrok::kms::ClusterStatusResponse::default_instance(),
      &varrok::kms::IdentityResponse::default_instance(),
      &varrok::kms::LogRecord::default_instance(),
  };
  return std::unique_ptr<gp::Message>(kTypes[pick % std::size(kTypes)]->New());
}

// The declared length of body, by mode: exact, unknown, short or long.
int64_t declaredLength(uint8_t mode, std::string_view body) {
  const auto n = static_cast<int64_t>(body.size());
  switch (mode & 3) {
    case 0:
      return n;
    case 1:
      return -1;
    case 2:
      return n / 2;
    default:
      return n + 1 + (mode >> 2);
  }
}

void setContentType(uint8_t mode, api::Header& h) {
  static constexpr std::string_view kTypes[] = {"application/octet-stream", "application/json",
                                                "text/plain", "text/html"};
  if (mode & 4) h.set(http::field::content_type, kTypes[mode & 3]);
}

void fuzzServerBody(uint8_t mode, uint8_t pick, std::string_view body) {
  api::HTTPRequest r;
  r.Method = "POST";
  setContentType(mode, r.Header);
  if (mode & 8) r.Header.insert(http::field::accept, "text/*");
  if (mode & 16) r.Header.insert(http::field::accept, "application/*;q=0.5");
  r.ContentLength = declaredLength(pick >> 4, body);
  ChunkedBody in(body, 1 + (pick >> 4) * 97);
  r.Body = &in;
  Recorder w;
  {
    api::Request req(w, r);
    req.ContentType = api::negotiateEncoding(r.Header);
    if (mode & 32) {
      if (req.SetLimit(static_cast<int64_t>(body.size()) - (mode >> 6))) return;
    }
    auto msg = newMessage(pick);
    if (req.ReadMessage(*msg)) return;
    // What was read goes back out in the same encoding and reads again.
    msg->DiscardUnknownFields();
    check(!req.ReplyMessage(200, msg.get()));
    if (w.status == 500) return;  // no JSON form, such as a Timestamp past year 9999
    check(w.status == 200);
    auto back = newMessage(pick);
    const base::Error err = req.ContentType == api::EncodingProtobuf
                                ? pb::DecodeBinary(w.body, *back)
                                : pb::DecodeJSON(w.body, *back);
    check(!err);
    check(gp::util::MessageDifferencer::Equals(*msg, *back));
  }
  check(r.Body == &in);
}

void fuzzAnswer(uint8_t mode, uint8_t pick, std::string_view body) {
  api::HTTPResponse resp;
  resp.StatusCode = 200 + pick;
  setContentType(mode, resp.Header);
  resp.ContentLength = declaredLength(mode >> 3, body);
  ChunkedBody in(body, 1 + (pick >> 4) * 331);
  if (!(mode & 0x80)) resp.Body = &in;
  if (mode & 0x40) {
    const ostrel::sdk::kms::Error err = api::ReadError(resp);
    check(err.Status() == resp.StatusCode);
    return;
  }
  auto msg = newMessage(pick);
  (void)api::ReadMessage(resp, *msg);
}

void fuzzTarget(std::string_view target) {
  api::URL url;
  if (!parseTarget(target, url)) return;
  // The HTTP parser refuses a raw NUL in the target before it gets here.
  if (target.find('\0') == std::string_view::npos) check(url.Path.find('\0') == std::string::npos);
  check(url.Path.size() <= target.size() + 1);
  if (const size_t q = url.RawQuery.size(); q > 0) {
    check(target.ends_with(url.RawQuery) && target[target.size() - q - 1] == '?');
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoder logs every refused string; refusals are expected here.
  gp::SetLogHandler([](gp::LogLevel, const char*, int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0], pick = data[1];
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (pick % 3) {
    case 0:
      fuzzServerBody(mode, pick / 3, rest);
      break;
    case 1:
      fuzzAnswer(mode, pick / 3, rest);
      break;
    default:
      fuzzTarget(rest);
      break;
  }
  return 0;
}
