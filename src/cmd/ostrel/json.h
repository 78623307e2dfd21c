// Prints API responses as Protocol Buffers JSON.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/io.h"
#include "internal/pool/pool.h"
#include "sdk/kms/protobuf/codec.h"

namespace ostrel::cmd {

bool isTerminal();

// Re-indents compact JSON: four blanks per level, ": " after names; strings
// and numbers are copied as they are.
std::string IndentJSON(std::string_view compact);

// Writes the message as JSON, indented when terminal; a failed or short write
// is an error.
base::Error writeJSON(base::Writer& w, const ::google::protobuf::Message& msg, bool terminal);

namespace detail {
template <class R, class M>
M messageOf(base::Error (R::*)(M&) const);
}  // namespace detail

// Writes a response (one with MarshalPB) as JSON in one write, indented on a
// terminal, with no newline after it.
template <class Response>
base::Error FprintJSON(base::Writer& w, const Response& r) {
  using Msg = decltype(detail::messageOf(&Response::MarshalPB));
  Msg msg;
  if (base::Error err = r.MarshalPB(msg)) return err;
  return writeJSON(w, msg, isTerminal());
}

}  // namespace ostrel::cmd
