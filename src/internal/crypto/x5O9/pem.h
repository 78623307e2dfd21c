// PEM blocks (RFC 7468, with the RFC 1421 headers that legacy encrypted keys
// carry). Used by this package and by hsm, which rebuilds client-certificate
// chains block by block.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"

namespace ostrel::internal::crypto::x5O9 {

struct PEMBlock {
  std::string Type;
  std::vector<std::pair<std::string, std::string>> Headers;  // in file order
  base::Bytes Bytes;

  // The value of the first header named name, or nullptr.
  const std::string* Header(std::string_view name) const;
};

// Decodes the first PEM block of data and sets rest to what follows its END
// line. With skip_text, text before the block's BEGIN line is passed over (CA
// bundles carry comments); without it the block must start at data's first
// character. No block (or a malformed one): nullopt, rest untouched.
std::optional<PEMBlock> decodePEM(std::string_view data, std::string_view& rest, bool skip_text);

// The PEM text of one block without headers, lines of 64 characters.
std::string encodePEM(std::string_view type, std::span<const uint8_t> der);

// data without leading and trailing white space.
std::string_view trimSpace(std::string_view data);

// Overwrites the bytes of s, for buffers that held key material.
void cleanse(std::string& s);
void cleanse(base::Bytes& b);

}  // namespace ostrel::internal::crypto::x5O9
