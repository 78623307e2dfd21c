// UTF-8 checks of the text fields of a message, made before it is written.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace ostrel::sdk::kms::protobuf {

// Whether s is well-formed UTF-8: shortest forms only, no surrogates, nothing
// above U+10FFFF.
bool ValidUTF8(std::string_view s);

// An error naming the first string field (at any depth, map keys and values
// included) that does not hold valid UTF-8, or none. The text never echoes the
// field's content.
base::Error CheckUTF8(const ::google::protobuf::Message& msg);

// The same check of data, the binary encoding of a message of type, for
// writers that encode first. A malformed encoding is an error too.
base::Error CheckUTF8Encoded(const ::google::protobuf::Descriptor& type,
                             std::span<const uint8_t> data);

}  // namespace ostrel::sdk::kms::protobuf
