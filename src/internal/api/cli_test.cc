// The server against the openssl and curl command-line clients.
#include <gtest/gtest.h>

#include <fstream>

#include "internal/api/https_fixture_test.h"

namespace ostrel::internal::api {
namespace {

using namespace testing;  // NOLINT

// Runs the real tools in a shell against the fixture's server. A test skips when its tool's
// command is empty, then calls start(), and only then builds command lines, which contain port_.
class CommandLine : public HTTPS {
 protected:
  // The tools take file paths, so both client identities are stored as PEM files for the tests to
  // name.
  void SetUp() override {
    HTTPS::SetUp();
    const Material& m = material();
    for (auto [name, c] : {std::pair{"mldsa", testkit::Cert{m.client_mldsa, m.client_mldsa_cert}},
                           std::pair{"ec", testkit::Cert{m.client_ec, m.client_ec_cert}}}) {
      dir_.Write(std::string(name) + ".crt", c.CertPEM());
      dir_.Write(std::string(name) + ".key", c.KeyPEM());
    }
  }

  std::string url(const std::string& path, const char* scheme = "https") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  // s_client sending one request that asks for the connection to be closed.
  int sClient(const std::string& args, std::string* out, const std::string& path = "/v1/identity") {
    // Doubled backslashes leave the escapes to the shell's printf. The path becomes part of its
    // single-quoted format, so it must hold no % and no quote.
    std::string request =
        "GET " + path + " HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n";
    // -ign_eof keeps s_client reading after printf's input ends, until the server closes the
    // connection as asked. The pipeline's status is that of s_client, its last command.
    return run("printf '" + request + "' | " + openssl_ + " s_client -connect 127.0.0.1:" +
                   std::to_string(port_) + " -ign_eof " + args + " 2>&1",
               out);
  }

  // -s keeps the progress meter out of the output, which the tests compare exactly.
  int curl(const std::string& args, std::string* out) {
    return run(curl_ + " -s " + args + " 2>&1", out);
  }

  TempDir dir_;
  std::string openssl_ = opensslCommand();
  std::string curl_ = curlCommand();
};

TEST_F(CommandLine, OpenSSLClient) {
  if (openssl_.empty()) GTEST_SKIP() << "no openssl 3.5 command in the cache";
  start();
  const Material& m = material();
  std::string out;

  // TLS 1.3 with an ML-DSA-44 client certificate: identified by its key.
  EXPECT_EQ(
      sClient("-tls1_3 -cert " + (dir_ / "mldsa.crt") + " -key " + (dir_ / "mldsa.key"), &out), 0)
      << out;
  EXPECT_NE(out.find("Protocol: TLSv1.3"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
  // The blank line ties the identity to the start of the body, apart from s_client's own printout.
  EXPECT_NE(out.find("\r\n\r\n" + identityOf(m.client_mldsa.get()).String()), std::string::npos)
      << out;

  // TLS 1.2 with an EC client certificate.
  EXPECT_EQ(sClient("-tls1_2 -cert " + (dir_ / "ec.crt") + " -key " + (dir_ / "ec.key"), &out), 0)
      << out;
  EXPECT_NE(out.find("Protocol: TLSv1.2"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n\r\n" + identityOf(m.client_ec.get()).String()), std::string::npos)
      << out;

  // A suite of the list is taken, others are not.
  EXPECT_EQ(sClient("-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", &out), 0) << out;
  EXPECT_NE(out.find("Cipher is TLS_CHACHA20_POLY1305_SHA256"), std::string::npos) << out;
  EXPECT_EQ(sClient("-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", &out), 0) << out;
  EXPECT_NE(out.find("Cipher is ECDHE-RSA-CHACHA20-POLY1305"), std::string::npos) << out;
  // Only one suite is offered, so the server has no other to choose and the handshake fails.
  EXPECT_NE(sClient("-tls1_2 -cipher ECDHE-RSA-AES128-SHA", &out), 0) << out;
  EXPECT_NE(sClient("-tls1_3 -ciphersuites TLS_AES_128_CCM_SHA256", &out), 0) << out;

  // TLS 1.1 (allowed on the client's side) is turned down by the server.
  EXPECT_NE(sClient("-tls1_1 -cipher DEFAULT:@SECLEVEL=0", &out), 0) << out;
  // The exit status alone could mean that the client gave up; the log shows the server's refusal.
  EXPECT_TRUE(log_->Contains("unsupported protocol")) << log_->All();
}

TEST_F(CommandLine, Curl) {
  if (curl_.empty()) GTEST_SKIP() << "no curl";
  start();
  const Material& m = material();
  std::string out;

  // TLS 1.3, two requests over one kept-alive connection.
  EXPECT_EQ(curl("-k --tlsv1.3 -w '|%{http_code}|%{num_connects}\\n' " + url("/v1/identity") + " " +
                     url("/v1/identity"),
                 &out),
            0);
  // -w prints after each body, which is empty here without a client certificate: status, then new
  // connections. The second request opens 0, so it reused the first one's.
  EXPECT_EQ(out, "|200|1\n|200|0\n");

  // TLS 1.2 with a client certificate.
  EXPECT_EQ(curl("-k --tlsv1.2 --tls-max 1.2 --cert " + (dir_ / "ec.crt") + " --key " +
                     (dir_ / "ec.key") + " -w '|%{http_code}' " + url("/v1/secure"),
                 &out),
            0);
  EXPECT_EQ(out, identityOf(m.client_ec.get()).String() + "|200");

  // want is body, bar, status. In clear text the first byte is 'G', not 22, so Serve tries no
  // handshake. Chunked data declares no length: ContentLength becomes -1 and the reply is 411.
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {url("/v1/identity", "http"),
       R"({"Message":"client sent HTTP request to HTTPS server"}|400)"},
      {"-k " + url("/v1/secure"),
       R"({"Message":"client certificate required: client has not sent any certificate during )"
       R"(the TLS handshake"}|400)"},
      {"-k " + url("/v1/echo"), R"({"Message":"invalid HTTP method 'GET' for route"}|405)"},
      {"-k -H 'Transfer-Encoding: chunked' --data-binary '{\"Message\":\"x\"}' " + url("/v1/echo"),
       R"({"Message":"request content length is negative"}|411)"},
      {"-k --data-binary @" + (dir_ / "big") + " " + url("/v1/echo"),
       R"({"Message":"request body exceeds request body limit"}|413)"},
      {"-k --data-binary '{\"Message\":\"x\"}' " + url("/v1/echo"), R"({"Message":"x"}|200)"},
  };
  // Written after the table, which holds only the path, but before curl reads it; the temporary
  // stream flushes and closes at the semicolon.
  std::ofstream(dir_ / "big") << std::string(2000, 'x');
  for (const Case& c : cases) {
    curl(c.args + " -w '|%{http_code}'", &out);
    EXPECT_EQ(out, c.want) << c.args;
  }

  // The 405 reply names the allowed method.
  curl("-k -i " + url("/v1/echo"), &out);
  EXPECT_NE(out.find("HTTP/1.1 405 Method Not Allowed\r\n"), std::string::npos) << out;
  // Line breaks on both sides match the whole header line, so POST stands alone.
  EXPECT_NE(out.find("\r\nAllow: POST\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace ostrel::internal::api
