/*
 * Serves the node's log as a response that stays open. ServeAPI checks for the administrator,
 * picks a format and level from the request, sends the headers and any replay, then adds the
 * stream to the default logger and waits until the request's context ends. From then on the
 * logging threads write through logResponseWriter, whose lock and closed flag keep them off the
 * response once the handler has returned. Headers must be set before the status is written, and
 * the writer closed before the handler leaves.
 */
#include "kms/log_handler.h"

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>

#include "base/escape.h"
#include "internal/api/client.h"
#include "internal/log/log.h"
#include "kms/query.h"
#include "kms/server.h"
#include "sdk/kms/error.h"
#include "sdk/kms/log_request.h"
#include "sdk/kms/protobuf/request.pb.h"

namespace ostrel::kms {
namespace {

namespace api = internal::api;
namespace log = internal::log;

// Ignores case, so "WARN" and "warn" are the same. Other text, including an empty one, gives
// nullopt; the caller treats an empty level as absent beforehand.
std::optional<log::Level> parseLevel(std::string_view text) {
  std::string l = boost::algorithm::to_lower_copy(std::string(text));
  if (l == "debug") return log::LevelDebug;
  if (l == "info") return log::LevelInfo;
  if (l == "warn") return log::LevelWarn;
  if (l == "error") return log::LevelError;
  return std::nullopt;
}

}  // namespace

base::Error logResponseWriter::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  if (closed_.load()) return base::Error::New("http: write after handler finished");
  base::Error err = w_.Write(data);
  // Without the flush a record could sit in a buffer until later ones fill it. After a failed
  // write there is nothing to flush.
  if (!err && !closed_.load()) w_.Flush();
  return err;
}

void logResponseWriter::Close() {
  std::lock_guard lock(mu_);
  closed_.store(true);
}

// A case-sensitive substring search: "replay" lets "replay-warn" through but not "Replay-upper".
base::Error filterLogHandler::Handle(const log::Record& r) {
  if (!message_.empty() && r.Message.find(message_) == std::string::npos) return {};
  return h_->Handle(r);
}

void logHandler::ServeAPI(api::Request& req) {
  if (!s_.isAdmin(req.Identity)) {
    req.Error(sdk::kms::ErrAccessDenied);
    return;
  }
  auto out = std::make_shared<logResponseWriter>(*req.Response);
  log::HandlerOptions opts;
  opts.WriteAsync = true;

  std::shared_ptr<log::Handler> stream;
  std::vector<log::Record> replay;
  if (req->Method == "GET") {
    if (auto level = queryValue(req->URL.RawQuery, "level"); level && !level->empty()) {
      auto l = parseLevel(*level);
      if (!l) {
        req.Failf(400, "invalid log level '{}'", base::EscapeShort(*level));
        return;
      }
      opts.Level = *l;
    }
    auto accept = req->Header.find(boost::beast::http::field::accept);
    // The first Accept field is compared as a whole, so a list such as "application/json,
    // text/plain" falls through to text.
    std::string_view first = accept == req->Header.end() ? "" : accept->value();
    if (first == "application/json" || first == "application/x-ndjson") {
      stream = log::NewJSONHandler(out, opts);
      out->Header().set("Content-Type", "application/x-ndjson");
    } else {
      stream = log::NewTermHandler(out, opts);
      out->Header().set("Content-Type", "text/plain");
    }
  } else {  // POST: the route serves no other method
    varrok::kms::LogRequest msg;
    // An error that carries its own API status, such as a body that is too large, keeps it; any
    // other failure to read is a 400.
    if (base::Error err = req.ReadMessage(msg)) {
      if (api::IsError(err))
        req.Error(err);
      else
        req.Fail(400, err.Message());
      return;
    }
    sdk::kms::LogRequest r;
    if (base::Error err = r.UnmarshalPB(msg)) {
      req.Fail(400, err.Message());
      return;
    }
    // An absent time converts to the Unix epoch; absent means no replay.
    if (!msg.has_since()) r.Since = {};
    opts.Level = static_cast<log::Level>(r.Level);
    opts.TraceLevel = static_cast<log::Level>(r.TraceLevel);
    stream = log::NewProtoHandler(out, opts);
    if (!r.Message.empty()) stream = std::make_shared<filterLogHandler>(stream, r.Message);
    out->Header().set("Content-Type", "application/octet-stream");

    // A time in the future selects nothing, so only a past one copies the kept records.
    if (!r.Since.IsZero() && r.Since < base::Time::Now()) {
      std::vector<log::Record> kept = log::Default().Records();
      // Takes everything from the first record at or after Since, which relies on the records
      // being in time order.
      auto from = std::find_if(kept.begin(), kept.end(),
                               [&](const log::Record& rec) { return rec.Time >= r.Since; });
      replay.assign(std::make_move_iterator(from), std::make_move_iterator(kept.end()));
    }
  }

  out->WriteHeader(200);
  // The empty write flushes the headers, so the client sees the 200 even while nothing is logged.
  // If it fails, the stream never joins the logger.
  if (out->Write({})) return;
  for (const log::Record& rec : replay) {
    // The replay calls Handle directly and the filter's Handle does not look at levels, so the
    // level is checked here.
    if (!stream->Enabled(rec.Level)) continue;
    if (stream->Handle(rec)) return;
  }

  if (!log::Default().Add(stream)) return;
  struct unsubscribe {
    std::shared_ptr<logResponseWriter> out;
    std::shared_ptr<log::Handler> stream;
    ~unsubscribe() {
      // Closing comes first: a thread still inside the stream then gets an error instead of
      // reaching the response, whatever Remove does about calls in progress.
      out->Close();
      log::Default().Remove(stream.get());
    }
  } guard{out, stream};
  // The route sets no deadline: only a hang-up or the node's end stops this.
  while (!req->Context.WaitFor(std::chrono::hours(1))) {
  }
}

}  // namespace ostrel::kms
