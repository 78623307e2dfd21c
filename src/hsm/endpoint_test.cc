#include "hsm/endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "hsm/check_plain_http.h"
#include "hsm/dial.h"
#include "hsm/error_log_test.h"

namespace ostrel::hsm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Endpoints, Parsed) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;  // URL texts
  } cases[] = {
      {{"vault.test:8200"}, {"https://vault.test:8200/"}},
      // Scheme, host and port fold; trailing slashes go: one endpoint.
      {{"HTTPS://Vault.TEST:8200/", "https://vault.test:8200"}, {"https://vault.test:8200/"}},
      {{"https://dsm.test/api//", "dsm.test/api", "https://dsm.test/API"},
       {"https://dsm.test/api", "https://dsm.test/API"}},
      {{"https://b.test", "https://a.test", "https://b.test/"},
       {"https://b.test/", "https://a.test/"}},
      {{" https://[::1]:8200 "}, {"https://[::1]:8200/"}},
      // User information is never sent.
      {{"https://u:pw@kc.test:443"}, {"https://kc.test:443/"}},
      {{"http://127.0.0.9:8200", "http://LOCALHOST", "http://[::1]"},
       {"http://127.0.0.9:8200/", "http://localhost/", "http://[::1]/"}},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<URL>> got = parseEndpoints(c.in);
    ASSERT_TRUE(got) << c.in[0] << ": " << got.error().Message();
    std::vector<std::string> texts;
    for (const URL& u : *got) texts.push_back(u.String());
    EXPECT_EQ(texts, c.want) << c.in[0];
  }
}

// Refused endpoints, as dial reports them behind the kind's name word; a
// password shows as "xxxxx" in the error and in the log.
TEST(Endpoints, Refused) {
  struct Case {
    std::vector<std::string> in;
    std::string err;
  } cases[] = {
      {{}, "hashicorp: missing endpoint"},
      {{"https://a.test", ""}, "hashicorp: empty endpoint"},
      {{"ftp://h.test"},
       "hashicorp: invalid endpoint \"ftp://h.test\": unsupported scheme \"ftp\""},
      {{"FTP://u:s3cret@h.test"},
       "hashicorp: invalid endpoint \"FTP://u:xxxxx@h.test\": unsupported scheme \"ftp\""},
      {{"https://:8200"}, "hashicorp: invalid endpoint \"https://:8200\": missing host"},
      {{"https://u:s3cret@:8200"},
       "hashicorp: invalid endpoint \"https://u:xxxxx@:8200\": missing host"},
      {{"http://vault.test:8200"},
       "hashicorp: invalid endpoint \"http://vault.test:8200\": plain http is allowed only for "
       "loopback hosts"},
      {{"https://ok.test", "http://u:s3cret@10.0.0.1"},
       "hashicorp: invalid endpoint \"http://u:xxxxx@10.0.0.1\": plain http is allowed only for "
       "loopback hosts"},
      {{"http://128.0.0.1"},
       "hashicorp: invalid endpoint \"http://128.0.0.1\": plain http is allowed only for loopback "
       "hosts"},
      {{"http://localhost.evil.test"},
       "hashicorp: invalid endpoint \"http://localhost.evil.test\": plain http is allowed only "
       "for loopback hosts"},
  };
  for (const Case& c : cases) {
    testing::ErrorLog log;
    auto got = dial(base::Context::Background(), "hashicorp", nullptr, c.in);
    ASSERT_FALSE(got) << c.err;
    EXPECT_EQ(got.error().Message(), c.err);
    EXPECT_THAT(log.Messages(), ::testing::ElementsAre(c.err));
  }
  // A text that does not parse is not repeated: it may hold a password.
  testing::ErrorLog log;
  auto got = dial(base::Context::Background(), "thales", nullptr,
                  std::vector<std::string>{"https://u:s3cret@[::1"});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("thales: invalid endpoint: "));
  EXPECT_THAT(got.error().Message(), Not(HasSubstr("s3cret")));
  for (const std::string& m : log.Messages()) EXPECT_THAT(m, Not(HasSubstr("s3cret")));
}

TEST(Endpoints, HostPort) {
  struct Case {
    URL u;
    std::string want;
  } cases[] = {
      {{.Scheme = "https", .Host = "[::1]"}, "[::1]:443"},
      {{.Scheme = "https", .Host = "[::1]:8443"}, "[::1]:8443"},
      {{.Scheme = "socks5", .Host = "p.test"}, "p.test:1080"},
      {{.Scheme = "socks5h", .Host = "p.test"}, "p.test:1080"},
      {{.Scheme = "http", .Host = "127.0.0.1"}, "127.0.0.1:80"},
      {{.Scheme = "https", .Host = "kms.test:7373"}, "kms.test:7373"},
      {{.Scheme = "ftp", .Host = "f.test"}, "f.test:80"},
  };
  for (const Case& c : cases) EXPECT_EQ(hostPort(c.u), c.want) << c.u.Host;
}

TEST(Endpoints, CheckPlainHTTP) {
  for (const char* ok :
       {"https://vault.test", "vault.test:8200", "http://127.0.0.2:8200", "HTTP://[::1]:8200/",
        "http://localhost:443", " http://127.0.0.1", "http://[::1"}) {
    EXPECT_FALSE(CheckPlainHTTP(ok)) << ok;
  }
  struct Case {
    std::string in, err;
  } cases[] = {
      {"http://vault.test:8200", "invalid endpoint \"http://vault.test:8200\""},
      {"http://user@evil.test:1/127.0.0.1",
       "invalid endpoint \"http://user@evil.test:1/127.0.0.1\""},
      {"http://u:s3cret@10.0.0.1", "invalid endpoint \"http://u:xxxxx@10.0.0.1\""},
      {"http://[::2]", "invalid endpoint \"http://[::2]\""},
      {"http://127.1", "invalid endpoint \"http://127.1\""},
  };
  for (const Case& c : cases) {
    base::Error err = CheckPlainHTTP(c.in);
    EXPECT_EQ(err.Message(), c.err + ": plain http is allowed only for loopback hosts") << c.in;
  }
}

TEST(TLSConfig, NamesAndProtocols) {
  auto none = newTLSConfig(nullptr, "kc.test");
  EXPECT_EQ(none->ServerName, "kc.test");
  EXPECT_EQ(none->NextProtos, std::vector<std::string>{"http/1.1"});

  auto cfg = std::make_shared<https::TLSConfig>();
  cfg->ServerName = "pinned.test";
  cfg->NextProtos = {"h2", "http/1.1"};
  cfg->MinVersion = 0x0303;
  auto got = newTLSConfig(cfg, "kc.test");
  EXPECT_EQ(got->ServerName, "pinned.test");
  EXPECT_EQ(got->NextProtos, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(got->MinVersion, 0x0303);
  EXPECT_EQ(cfg->NextProtos.size(), 2u);  // the caller's stays as it was
  cfg->NextProtos = {"h2"};
  EXPECT_EQ(newTLSConfig(cfg, "")->NextProtos, std::vector<std::string>{"http/1.1"});
}

}  // namespace
}  // namespace ostrel::hsm
