/*
 * Drives the counting wrappers over in-memory fakes and checks both sides: what the wrapper
 * recorded and what reached the wrapped object. The fakes differ in what Write returns and in
 * whether they can flush, so that different branches of the templates get compiled and run.
 * Wrappers hold only a pointer, so each test declares the fake before its wrapper.
 */
#include "internal/metrics/response_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/io.h"

namespace ostrel::internal::metrics {
namespace {

using Headers = std::map<std::string, std::string>;

// An abstract writer as an HTTP layer might declare it.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
  virtual void Flush() = 0;
};

class FakeWriter final : public Writer {
 public:
  Headers& Header() override { return headers; }
  void WriteHeader(int status) override { statuses.push_back(status); }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    // Fails before touching body, so a failed write leaves no bytes behind.
    if (fail) return base::Fail(base::Error::New("broken pipe"));
    body.append(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
  }
  void Flush() override { flushes++; }

  Headers headers;
  std::vector<int> statuses;
  std::string body;
  bool fail = false;
  int flushes = 0;
};

// The view does not own its bytes; the tests pass string literals, which outlive the call.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(ResponseWriter, RecordsTheFirstStatus) {
  struct Case {
    const char* what;
    std::vector<int> headers;  // WriteHeader calls, before the Write if any
    bool write;
    uint32_t want;
  };
  // For 404 then 500, the second compare-exchange finds 404 instead of 0 and changes nothing, so
  // 404 stays recorded.
  const std::vector<Case> cases = {
      {"nothing written", {}, false, 0},
      {"body only", {}, true, 200},
      {"404 then 500", {404, 500}, false, 404},
      {"header then body", {201}, true, 201},
  };
  for (const Case& c : cases) {
    FakeWriter w;
    ResponseWriter<FakeWriter> rw(w);
    for (int s : c.headers) rw.WriteHeader(s);
    if (c.write) {
      EXPECT_TRUE(rw.Write(bytes("abc")));
    }
    EXPECT_EQ(rw.Status(), c.want) << c.what;
    // Holds for "body only" too: Write records 200 in the wrapper but sends no WriteHeader, so the
    // list stays empty.
    EXPECT_EQ(w.statuses, c.headers) << c.what << ": every status is forwarded";
  }
}

TEST(ResponseWriter, WriteAfterBodyKeepsStatus) {
  FakeWriter w;
  ResponseWriter<FakeWriter> rw(w);
  ASSERT_TRUE(rw.Write(bytes("x")));
  rw.WriteHeader(500);
  EXPECT_EQ(rw.Status(), 200u);
}

TEST(ResponseWriter, CountsBodyBytesAndForwardsTheRest) {
  FakeWriter w;
  ResponseWriter<FakeWriter> rw(w);
  rw.Header()["Content-Type"] = "text/plain";
  EXPECT_EQ(*rw.Write(bytes("hello ")), 6u);
  EXPECT_EQ(*rw.Write(bytes("world")), 5u);
  // From here Write returns an error result, which counts as 0 bytes: N stays at 6 + 5 = 11.
  w.fail = true;
  EXPECT_FALSE(rw.Write(bytes("lost")));
  rw.Flush();
  EXPECT_EQ(rw.N, 11);
  EXPECT_EQ(w.body, "hello world");
  EXPECT_EQ(w.headers["Content-Type"], "text/plain");
  EXPECT_EQ(w.flushes, 1);
  EXPECT_EQ(&rw.Unwrap(), &w);
}

TEST(ResponseWriter, ImplementsTheWrappedInterface) {
  FakeWriter w;
  // With the abstract Writer as W, the wrapper's calls reach FakeWriter by virtual dispatch, while
  // calls through the Writer reference reach the wrapper's overrides.
  ResponseWriter<Writer, Writer> rw(w);
  Writer& as = rw;
  as.WriteHeader(202);
  EXPECT_TRUE(as.Write(bytes("ok")));
  as.Flush();
  EXPECT_EQ(rw.Status(), 202u);
  EXPECT_EQ(rw.N, 2);
  EXPECT_EQ(w.flushes, 1);
}

// A writer that cannot flush and reports only errors.
struct PlainWriter {
  Headers h;
  std::vector<int> statuses;
  Headers& Header() { return h; }
  void WriteHeader(int s) { statuses.push_back(s); }
  base::Error Write(std::span<const uint8_t>) { return {}; }
};

TEST(ResponseWriter, FlushWithoutFlusherDoesNothing) {
  PlainWriter w;
  ResponseWriter<PlainWriter> rw(w);
  rw.Flush();
  // A bare error converts to false when there is none, so this is a successful write. It carries
  // no count, so the full size of the data, 4, is added to N.
  EXPECT_FALSE(rw.Write(bytes("four")));
  EXPECT_EQ(rw.N, 4);
}

class Body final : public base::Reader {
 public:
  explicit Body(std::string s) : data(std::move(s)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // At the end of data n is 0, which the reading loop takes as the end.
    size_t n = std::min(buf.size(), data.size() - off);
    std::copy_n(data.data() + off, n, buf.data());
    off += n;
    return n;
  }
  base::Error Close() {
    closed++;
    return {};
  }
  std::string data;
  size_t off = 0;
  int closed = 0;
};

TEST(ReadCounter, CountsBytesReadAndClosesTheBody) {
  Body body("0123456789");
  ReadCounter<Body, base::Reader> rc(body);
  base::Reader& r = rc;
  // Smaller than the body, so that the count adds up over several reads: 4, 4, 2, then 0.
  uint8_t buf[4];
  size_t total = 0;
  for (;;) {
    auto n = r.Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, 10u);
  EXPECT_EQ(rc.N, 10);
  // Called on rc because its return type is deduced from Body's Close; false means no error.
  EXPECT_FALSE(rc.Close());
  EXPECT_EQ(body.closed, 1);
}

}  // namespace
}  // namespace ostrel::internal::metrics
