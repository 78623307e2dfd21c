// Test helpers: the testdata directory, scratch directories, the openssl tool.
#pragma once

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/testkit/files.h"
#include "internal/testkit/tools.h"

namespace ostrel::internal::crypto::x5O9::testing {

inline std::string testdata(const std::string& name) {
  const char* dir = std::getenv("OSTREL_TESTDATA");
  return std::string(dir ? dir : "testdata") + "/" + name;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

using testkit::TempDir;

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

inline std::string opensslCommand() { return testkit::OpenSSLCommand(); }

// Runs a shell command; its standard output, and whether it exited with 0.
inline bool run(const std::string& cmd, std::string* out = nullptr) {
  return internal::testkit::RunCommand(cmd + " 2>/dev/null", out) == 0;
}

// Whether store trusts cert.
inline bool verifies(X509_STORE* store, X509* cert) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  return ok;
}

}  // namespace ostrel::internal::crypto::x5O9::testing
