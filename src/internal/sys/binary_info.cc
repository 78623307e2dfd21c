/*
 * Turns the build record into one BinaryInfo with an error beside it and keeps that pair for the
 * life of the process. Any one of commit time, revision or compiler is enough to succeed; the
 * others keep their placeholder.
 */
#include "internal/sys/binary_info.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/build_info.h"

namespace ostrel::internal::sys {
namespace {

std::pair<BinaryInfo, base::Error> read() {
  const base::BuildInfo& b = base::Build();
  BinaryInfo info{"<unknown>", "<unknown>", std::string(b.runtime),
                  EVP_default_properties_is_fips_enabled(nullptr) == 1, "<unknown>"};
  if (b.commitTime.empty() && b.revision.empty() && b.compiler.empty())
    return {info, base::Error::New("sys: binary does not contain build info")};
  if (!b.commitTime.empty()) {
    info.Version = std::string(b.commitTime);
    // One character for one: 10:20:30 becomes 10-20-30.
    std::replace(info.Version.begin(), info.Version.end(), ':', '-');
  }
  if (!b.revision.empty()) info.CommitID = std::string(b.revision);
  if (!b.compiler.empty()) info.Compiler = std::string(b.compiler);
  return {info, {}};
}

}  // namespace

const std::pair<BinaryInfo, base::Error>& ReadBinaryInfo() {
  // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
  static const auto* result = new std::pair<BinaryInfo, base::Error>(read());
  return *result;
}

}  // namespace ostrel::internal::sys
