// Package-internal: the binary encoding of stored messages, and cleansing of
// the key bytes that messages hold.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <google/protobuf/message.h>

#include "base/base64.h"
#include "base/error.h"

namespace ostrel::key {

// The deterministic binary encoding of msg.
base::Result<base::Bytes> encodeMessage(const google::protobuf::Message& msg);
// Decodes data into msg (cleared first).
base::Error decodeMessage(std::span<const uint8_t> data, google::protobuf::Message& msg);

// Overwrites the bytes of s with zeros.
void cleanse(std::string* s);

}  // namespace ostrel::key
