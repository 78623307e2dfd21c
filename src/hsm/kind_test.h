// Test support of the vendor kinds: an operation's failure and what it
// logged, checked against a table's case.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <span>
#include <string>
#include <vector>

#include "hsm/derivation.h"
#include "hsm/error_log_test.h"
#include "hsm/hsm.h"
#include "internal/testkit/net.h"
#include "internal/testkit/stand_in.h"

namespace ostrel::hsm::testing {

enum class Op { Seal, Unseal, PrivateKey };

inline std::string str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

template <class T>
base::Error errorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// An https URL of a loopback port that refuses connections.
inline std::string refusedURL() {
  return "https://" + internal::testkit::LoopbackAddr(internal::testkit::FreePort());
}

// Whether the header names stand in the request in this order.
inline bool inOrder(const internal::testkit::RecordedRequest& r,
                    const std::vector<std::string>& names) {
  size_t at = 0;
  for (const auto& [k, v] : r.Headers)
    if (at < names.size() && strcasecmp(k.c_str(), names[at].c_str()) == 0) ++at;
  return at == names.size();
}

struct Outcome {
  base::Error err;
  std::vector<std::string> logged;  // the ERROR records, in order
};

// op run on k (Unseal of sealed, Seal of a short text, PrivateKey of no
// context) while the ERROR records are collected.
inline Outcome run(HSM& k, Op op, std::span<const uint8_t> sealed = {}) {
  ErrorLog log;
  Outcome o;
  const base::Context ctx;
  switch (op) {
    case Op::Seal:
      o.err = errorOf(k.Seal(ctx, base::AsBytes("root")));
      break;
    case Op::Unseal:
      o.err = errorOf(k.Unseal(ctx, sealed));
      break;
    case Op::PrivateKey:
      o.err = errorOf(k.PrivateKey(ctx, {}));
      break;
  }
  o.logged = log.Messages();
  return o;
}

// got is want, or begins with want's text before a trailing "*".
inline bool matches(const std::string& got, const std::string& want) {
  return want.ends_with('*') ? got.starts_with(want.substr(0, want.size() - 1)) : got == want;
}

// The operation failed with want, logged exactly wantLogged, and no text of
// it holds one of secrets.
inline void expectFailure(const Outcome& o, const std::string& want,
                          const std::vector<std::string>& wantLogged,
                          const std::vector<std::string>& secrets) {
  ASSERT_TRUE(o.err);
  EXPECT_TRUE(matches(o.err.Message(), want)) << o.err.Message();
  ASSERT_EQ(o.logged.size(), wantLogged.size()) << ::testing::PrintToString(o.logged);
  for (size_t i = 0; i < o.logged.size(); ++i)
    EXPECT_TRUE(matches(o.logged[i], wantLogged[i])) << o.logged[i];
  std::vector<std::string> texts = o.logged;
  texts.push_back(o.err.Message());
  for (const std::string& text : texts)
    for (const std::string& s : secrets) EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(s)));
}

// Seal and Unseal of plaintext round trip, and PrivateKey gives the same key
// for the same context and another for another: for the internode label,
// the key derived from k under label. Five operations; the sealed bytes.
inline base::Bytes expectRoundTrip(HSM& kind, std::string_view plaintext,
                                   std::span<const uint8_t> k, std::string_view label) {
  const base::Context ctx;
  auto sealed = kind.Seal(ctx, base::AsBytes(plaintext));
  EXPECT_TRUE(sealed) << sealed.error().Message();
  if (!sealed) return {};
  auto opened = kind.Unseal(ctx, *sealed);
  EXPECT_TRUE(opened) << opened.error().Message();
  if (opened) {
    EXPECT_EQ(str(*opened), plaintext);
  }
  auto a = kind.PrivateKey(ctx, {});
  auto b = kind.PrivateKey(ctx, {});
  auto node = kind.PrivateKey(ctx, base::AsBytes(kInternodeLabel));
  EXPECT_TRUE(a && b && node);
  if (a && b && node) {
    EXPECT_EQ(a->Identity(), b->Identity());
    EXPECT_NE(a->Identity(), node->Identity());
    EXPECT_EQ(node->Identity(),
              derivePrivateKey(k, label, base::AsBytes(kInternodeLabel))->Identity());
  }
  return *sealed;
}

}  // namespace ostrel::hsm::testing
