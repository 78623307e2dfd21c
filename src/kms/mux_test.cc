/*
 * A table of paths is run through one ServeMux whose handlers write their own name as the body, so
 * the body tells which handler was chosen. Each path gets a fresh recorder and request, while the
 * mux is shared and no longer changed. Misses are checked for the reply's body and headers as well
 * as its status.
 */
#include "kms/mux.h"

#include <gtest/gtest.h>

#include "internal/api/fake_test.h"

namespace ostrel::kms {
namespace {

namespace api = internal::api;

class Named final : public api::HTTPHandler {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  void ServeHTTP(api::ResponseWriter& w, api::HTTPRequest&) override {
    w.Write(base::AsBytes(name_));
  }

 private:
  std::string name_;
};

TEST(ServeMux, ExactPathsAndPrefixes) {
  ServeMux mux;
  mux.Handle("/v1/kms", std::make_shared<Named>("kms"));
  // "/v1/kms" lacks the final slash and so is not under this prefix; it needs the exact pattern
  // above.
  mux.Handle("/v1/kms/", std::make_shared<Named>("kms"));
  mux.Handle("/v1/kms/special/", std::make_shared<Named>("special"));
  mux.Handle("/v1/kms/exact", std::make_shared<Named>("exact"));
  mux.Handle("/version", std::make_shared<Named>("version"));

  // "/v1/kms/special" likewise misses the "special" prefix and falls to the shorter "/v1/kms/".
  struct Case {
    const char* path;
    const char* served;  // nullptr: 404
  } cases[] = {
      {"/v1/kms", "kms"},
      {"/v1/kms/", "kms"},
      {"/v1/kms/my-enclave", "kms"},
      {"/v1/kms/a/b/../c", "kms"},  // no cleaning
      {"/v1/kms/exact", "exact"},
      {"/v1/kms/exact/", "kms"},
      {"/v1/kms/special/x", "special"},
      {"/v1/kms/special", "kms"},
      {"/version", "version"},
      {"/version/", nullptr},  // exact paths take nothing below them
      {"/Version", nullptr},
      {"//version", nullptr},  // no redirect to a cleaned path
      {"/v1/km", nullptr},
      {"", nullptr},
      {"/", nullptr},
  };
  for (const Case& c : cases) {
    api::testing::Recorder w;
    api::HTTPRequest r;
    r.URL.Path = c.path;
    mux.ServeHTTP(w, r);
    if (c.served) {
      EXPECT_EQ(w.status, 200) << c.path;
      EXPECT_EQ(w.body, c.served) << c.path;
    } else {
      EXPECT_EQ(w.status, 404) << c.path;
      EXPECT_EQ(w.body, "404 page not found\n") << c.path;
      EXPECT_EQ(w.get("Content-Type"), "text/plain; charset=utf-8") << c.path;
      // 18 characters and the newline.
      EXPECT_EQ(w.get("Content-Length"), "19") << c.path;
    }
  }
}

}  // namespace
}  // namespace ostrel::kms
