/*
 * Writes each record as one line of JSON in the form protobuf gives its message, leaving out zero
 * and empty fields except the time. Handle checks the time, builds the object in field order,
 * encodes it into a pooled buffer and passes that to the shared output. Time and encoding errors
 * return before the output is touched.
 */
#include "internal/log/json_handler.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/pool/pool.h"

namespace ostrel::internal::log {
namespace {

// The Timestamp's JSON text: 0, 3, 6 or 9 fraction digits.
base::Result<std::string> timestampJSON(base::Time t) {
  constexpr int64_t kMin = -62135596800, kMax = 253402300799;  // years 1 to 9999
  if (t.UnixSeconds() < kMin || t.UnixSeconds() > kMax)
    return base::Fail(base::Errorf("log: time out of range: {} seconds", t.UnixSeconds()));
  std::string s = base::Time::Unix(t.UnixSeconds()).FormatRFC3339();
  s.pop_back();  // "Z"
  int32_t ns = t.Nanosecond();
  if (ns == 0) {
  } else if (ns % 1000000 == 0) {
    // Uses the shortest group of three that loses nothing: 900000000 gives .900, and 1000 gives
    // .000001 in the next branch.
    s += fmt::format(".{:03}", ns / 1000000);
  } else if (ns % 1000 == 0) {
    s += fmt::format(".{:06}", ns / 1000);
  } else {
    s += fmt::format(".{:09}", ns);
  }
  return s + "Z";
}

}  // namespace

base::Error JSONHandler::Handle(const Record& r) {
  auto ts = timestampJSON(r.Time);
  if (!ts) return ts.error();
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (r.Level != 0) j["level"] = r.Level;
  j["time"] = *ts;
  if (!r.Message.empty()) j["message"] = r.Message;
  if (opts_.Traced(r.Level)) {
    auto trace = nlohmann::ordered_json::array();
    for (const Frame& f : r.Frames()) {
      nlohmann::ordered_json fj = nlohmann::ordered_json::object();
      if (!f.Function.empty()) fj["function"] = f.Function;
      if (!f.File.empty()) fj["file"] = f.File;
      if (f.Line != 0) fj["line"] = static_cast<uint32_t>(f.Line);
      trace.push_back(std::move(fj));
    }
    if (!trace.empty()) j["trace"] = std::move(trace);
  }
  pool::Buffer buf(1024);
  try {
    // Throws on text that is not valid UTF-8, which the handler below turns into a returned error.
    std::string line = j.dump();
    buf->insert(buf->end(), line.begin(), line.end());
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("log: cannot encode record: {}", e.what());
  }
  // Added to the same buffer so that line and newline go out in one write and no other record can
  // come between them.
  buf->push_back('\n');
  return out_.Write(*buf);
}

std::shared_ptr<JSONHandler> NewJSONHandler(std::shared_ptr<base::Writer> w, HandlerOptions opts) {
  return std::make_shared<JSONHandler>(std::move(w), std::move(opts));
}

}  // namespace ostrel::internal::log
