/*
 * Pins down the address rules: what ParseAddr accepts and the exact text of each refusal, how
 * addresses print and join into URLs, when two count as equal, and what the stored form keeps. A
 * base::Error tests true when it holds an error, so ASSERT_FALSE around MarshalPB or UnmarshalPB
 * demands success.
 */
#include "internal/cluster/addr.h"

#include <gtest/gtest.h>

namespace ostrel::internal::cluster {
namespace {

TEST(ParseAddr, Table) {
  struct Case {
    // An empty err marks an input that must parse; otherwise host and port are unused.
    std::string in, host, port, err;
  };
  const std::string bad = "cluster: invalid addr: ";
  const std::string badChar = bad + "host contains an invalid character";
  // The refusals follow the parser's order: "[[a]:7373" passes the bracket match at the first ']'
  // and fails only on the second '[', while "[a]b]:7373" fails earlier, because its first ']' is
  // followed by 'b' and not by the last colon. The explicit length 10 keeps the zero byte inside
  // the string; without it the text would end at "ho".
  const Case cases[] = {
      {"10.0.0.1:7373", "10.0.0.1", "7373", ""},
      {"https://10.0.0.1:7373", "10.0.0.1", "7373", ""},
      {"[::1]:7373", "::1", "7373", ""},
      {"https://[fe80::1]:7373", "fe80::1", "7373", ""},
      {"node-1.example:07373", "node-1.example", "07373", ""},
      {"Node-1.Example:7373", "Node-1.Example", "7373", ""},
      {"host:", "host", "", ""},
      {"https://", "", "", bad + "address : missing port in address"},
      {"http://10.0.0.1:7373", "", "",
       bad + "address http://10.0.0.1:7373: too many colons in address"},
      {"10.0.0.1", "", "", bad + "address 10.0.0.1: missing port in address"},
      {"", "", "", bad + "address : missing port in address"},
      {"::1:7373", "", "", bad + "address ::1:7373: too many colons in address"},
      {"[::1:7373", "", "", bad + "address [::1:7373: missing ']' in address"},
      {"[::1]", "", "", bad + "address [::1]: missing port in address"},
      {"[::1]x:7373", "", "", bad + "address [::1]x:7373: missing port in address"},
      {"[::1]:73:73", "", "", bad + "address [::1]:73:73: too many colons in address"},
      {"a[b:7373", "", "", bad + "address a[b:7373: unexpected '[' in address"},
      {"a]b:7373", "", "", bad + "address a]b:7373: unexpected ']' in address"},
      {"[a]b]:7373", "", "", bad + "address [a]b]:7373: missing port in address"},
      {"[[a]:7373", "", "", bad + "address [[a]:7373: unexpected '[' in address"},
      {":7373", "", "", bad + "host is empty"},
      {"[]:7373", "", "", bad + "host is empty"},
      {"https://:7373", "", "", bad + "host is empty"},
      // Hosts that would change what a request URL made from them means.
      {"evil/x:7373", "", "", badChar},
      {"user@host:7373", "", "", badChar},
      {"host?q:7373", "", "", badChar},
      {"host#f:7373", "", "", badChar},
      {"[fe80::1%eth0]:7373", "", "", badChar},
      {"ho st:7373", "", "", badChar},
      {"host\t:7373", "", "", badChar},
      {std::string("ho\0st:7373", 10), "", "", badChar},
      {"ho\x7fst:7373", "", "", badChar},
      {"host\n:7373", "", "", badChar},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = ParseAddr(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_EQ(a->Host(), c.host);
    EXPECT_EQ(a->Port(), c.port);
    EXPECT_EQ(a->Network(), "tcp");
  }
}

TEST(Addr, TextAndURL) {
  EXPECT_EQ(Addr("10.1.2.3", "7373").String(), "10.1.2.3:7373");
  EXPECT_EQ(Addr("::1", "7373").String(), "[::1]:7373");
  EXPECT_EQ(Addr("::1", "7373").URL(), "https://[::1]:7373");
  EXPECT_EQ(Addr("h", "1").URL({"/v1/rpc/vote"}), "https://h:1/v1/rpc/vote");
  // "rpc/" brings its own trailing slash, so none is added before "status".
  EXPECT_EQ(Addr("h", "1").URL({"v1", "rpc/", "status"}), "https://h:1/v1/rpc/status");
  // The text form parses back to the same address.
  for (const Addr& a : {Addr("::1", "7373"), Addr("fe80::2", "1"), Addr("example.org", "7")}) {
    auto b = ParseAddr(a.String());
    ASSERT_TRUE(b.has_value());
    // Host and port are compared as text, since Equal would accept any other loopback host for
    // "::1".
    EXPECT_EQ(b->Host(), a.Host());
    EXPECT_EQ(b->Port(), a.Port());
  }
}

TEST(Addr, EqualAndLoopback) {
  struct Case {
    Addr a, b;
    bool equal;
  };
  const Case cases[] = {
      {{"::1", "7373"}, {"localhost", "7373"}, true},
      {{"::1", "7373"}, {"127.0.0.5", "7373"}, true},
      {{"::ffff:127.0.0.1", "7373"}, {"localhost", "7373"}, true},
      {{"127.255.255.255", "7373"}, {"127.0.0.1", "7373"}, true},
      {{"127.0.0.1", "7373"}, {"127.0.0.1", "7374"}, false},
      {{"127.0.0.1", "7373"}, {"127.0.0.1", "07373"}, false},
      {{"example.org", "7373"}, {"EXAMPLE.org", "7373"}, false},
      {{"example.org", "7373"}, {"example.org", "7373"}, true},
      {{"LOCALHOST", "7373"}, {"127.0.0.1", "7373"}, false},
      {{"127.0.0.01", "7373"}, {"127.0.0.1", "7373"}, false},
      {{"128.0.0.1", "7373"}, {"127.0.0.1", "7373"}, false},
      {{"::2", "7373"}, {"::1", "7373"}, false},
      {{"::127.0.0.1", "7373"}, {"::1", "7373"}, false},
      {{"10.0.0.1", "7373"}, {"10.0.0.1", "7373"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.String() + " " + c.b.String());
    EXPECT_EQ(c.a.Equal(c.b), c.equal);
    // Equality must not depend on which side is asked.
    EXPECT_EQ(c.b.Equal(c.a), c.equal);
  }
}

TEST(Addr, StoredForm) {
  pellmor::kms::Addr msg;
  ASSERT_FALSE(Addr("10.0.0.1", "7373").MarshalPB(msg));
  EXPECT_EQ(msg.host(), "10.0.0.1");
  EXPECT_EQ(msg.port(), 7373u);
  Addr back;
  ASSERT_FALSE(back.UnmarshalPB(msg));
  EXPECT_TRUE(back.Equal(Addr("10.0.0.1", "7373")));

  msg.Clear();
  // The largest port, with a zero in front: the number is stored, so the zero does not come back.
  ASSERT_FALSE(Addr("h", "065535").MarshalPB(msg));
  EXPECT_EQ(msg.port(), 65535u);
  ASSERT_FALSE(back.UnmarshalPB(msg));
  EXPECT_EQ(back.Port(), "65535");

  // The port is checked only here; a refused port leaves the message as it was.
  auto empty = ParseAddr("host:");
  ASSERT_TRUE(empty.has_value());
  // 65536 is the first number out of range, and the long run of nines would overflow 32 bits if
  // MarshalPB kept multiplying. Signs are refused because only digits are taken.
  for (const std::string port : {"", "65536", "99999999999999999999", "-1", "+1", "7a"}) {
    SCOPED_TRACE(port);
    pellmor::kms::Addr m;
    // A host set beforehand shows whether a refused port touched the message.
    m.set_host("old");
    EXPECT_TRUE(Addr("h", port).MarshalPB(m));
    EXPECT_EQ(m.host(), "old");
    EXPECT_EQ(m.port(), 0u);
  }
  EXPECT_TRUE(empty->MarshalPB(msg));
}

}  // namespace
}  // namespace ostrel::internal::cluster
