// Test support of the vendor kinds: a kind's TLS set-up against a stand-in,
// an operation's failure and what it logged checked against a table's case,
// and the checks every token kind's tests make.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "hsm/derivation.h"
#include "hsm/error_log_test.h"
#include "hsm/hsm.h"
#include "internal/testkit/net.h"
#include "internal/testkit/stand_in.h"
#include "sdk/kms/config.h"

namespace ostrel::hsm::testing {

enum class Op { Seal, Unseal, PrivateKey };

inline std::string str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

template <class T>
base::Error errorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// The error's text, or "no error".
template <class T>
std::string messageOf(const base::Result<T>& r) {
  return r ? "no error" : r.error().Message();
}

// A TLS configuration that trusts these roots alone (a stand-in's CA).
inline std::shared_ptr<sdk::kms::TLSConfig> trusting(std::shared_ptr<X509_STORE> roots) {
  auto tls = std::make_shared<sdk::kms::TLSConfig>();
  tls->RootCAs = std::move(roots);
  return tls;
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

// A case of a token kind's failure table. An Unseal case unseals what the
// kind sealed, its envelope first changed by envelope.
template <class Kind, class StandIn, class Envelope>
struct FailureCase {
  std::string name;
  Op op;
  std::function<void(Kind&)> config;
  std::function<void(StandIn&)> sw;
  std::string want;  // a trailing "*" matches any rest
  std::vector<std::string> logged;
  size_t requests;
  std::function<void(Envelope&)> envelope = nullptr;
};

// Each case on a fresh kind() against s: the failure, what it logged and the
// requests s took; no text holds one of s's tokens or of secrets.
template <class Kind, class StandIn, class Envelope, size_t N, class Make>
void expectFailures(const FailureCase<Kind, StandIn, Envelope> (&cases)[N], StandIn& s,
                    const Make& kind, const std::vector<std::string>& secrets) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.ClearSwitches();
    Kind k = kind();
    base::Bytes sealed;
    if (c.op == Op::Unseal) {
      Envelope env;
      ASSERT_TRUE(env.ParseFromString(str(k.Seal(base::Context(), base::AsBytes("root")).value())));
      if (c.envelope) c.envelope(env);
      const std::string encoded = env.SerializeAsString();
      sealed.assign(encoded.begin(), encoded.end());
    }
    if (c.config) c.config(k);
    if (c.sw) c.sw(s);
    s.Server().Clear();
    const Outcome o = run(k, c.op, sealed);
    std::vector<std::string> hidden = s.Tokens();
    hidden.insert(hidden.end(), secrets.begin(), secrets.end());
    expectFailure(o, c.want, c.logged, hidden);
    EXPECT_EQ(s.Requests().size(), c.requests);
  }
}

// A login reply and the text its error reader makes of it.
struct LoginErrorCase {
  std::string name;
  internal::testkit::Reply reply;
  std::string want;  // a trailing "*" matches any rest
};

// Each reply refuses k's login at s: the seal fails with prefix and the
// case's text, on one line.
template <class Kind, class StandIn, size_t N>
void expectLoginErrors(const LoginErrorCase (&cases)[N], Kind& k, StandIn& s,
                       const std::string& prefix) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.Answer("login", c.reply);
    auto sealed = k.Seal(base::Context(), base::AsBytes("root"));
    ASSERT_FALSE(sealed);
    if (c.want.ends_with('*')) {
      EXPECT_THAT(sealed.error().Message(),
                  ::testing::StartsWith(prefix + c.want.substr(0, c.want.size() - 1)));
    } else {
      EXPECT_EQ(sealed.error().Message(), prefix + c.want);
    }
    EXPECT_THAT(sealed.error().Message(), ::testing::Not(::testing::HasSubstr("\n")));
  }
}

// one and two serve a certificate for another name, under the roots the
// kinds of kind(endpoints) trust: a seal through one, or through both in a
// race, is refused before any request.
template <class StandIn, class Make>
void expectWrongNameRefused(const StandIn& one, const StandIn& two, const Make& kind,
                            const std::string& word) {
  for (size_t n : {1, 2}) {
    SCOPED_TRACE(n);
    auto k = kind(n == 1 ? std::vector<std::string>{one.URL()}
                         : std::vector<std::string>{one.URL(), two.URL()});
    auto sealed = k.Seal(base::Context(), base::AsBytes("root"));
    ASSERT_FALSE(sealed);
    EXPECT_THAT(sealed.error().Message(),
                ::testing::HasSubstr("tls: failed to verify certificate"));
    EXPECT_THAT(sealed.error().Message(),
                ::testing::StartsWith(
                    word + (n == 1 ? ": failed to send request: " : ": failed to connect: ")));
  }
  EXPECT_EQ(one.Requests().size() + two.Requests().size(), 0u);
}

}  // namespace ostrel::hsm::testing
