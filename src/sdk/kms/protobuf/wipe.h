// Clearing the text and byte fields of a message in place before it is freed,
// for messages that carried plaintexts or keys.
#pragma once

#include <google/protobuf/message.h>

namespace ostrel::sdk::kms::protobuf {

// Overwrites with zeros the bytes of every string and bytes field of msg, at
// any depth; lengths stay. Map fields are left alone: reaching them through
// reflection would make the library build a copy of every entry.
void Wipe(::google::protobuf::Message& msg);

}  // namespace ostrel::sdk::kms::protobuf
