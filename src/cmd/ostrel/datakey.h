// The data-key commands' text forms: the versioned ciphertext that keygen
// prints and decrypt reads, and how a plaintext is shown.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"

namespace ostrel::cmd {

// "v<version>:<standard base64>".
std::string versionedCiphertext(int64_t version, std::span<const uint8_t> ciphertext);

struct parsedCiphertext {
  int64_t Version = 0;
  base::Bytes Ciphertext;
};

// Reads a versioned ciphertext; the errors name the whole text.
base::Result<parsedCiphertext> parseCiphertext(std::string_view text);

// The plaintext as decrypt prints it: its bytes when they are valid UTF-8,
// else standard base64.
std::string plaintextText(std::span<const uint8_t> plaintext);

// keygen's two lines.
std::string dataKeyText(int64_t version, std::span<const uint8_t> plaintext,
                        std::span<const uint8_t> ciphertext);

}  // namespace ostrel::cmd
