// Marshal and Unmarshal: the binary encoding of a value that converts to and
// from its message.
//
// A value type V with message type M offers
//   base::Error MarshalPB(M& msg) const;   // fills an empty msg; validation errors
//   base::Error UnmarshalPB(const M& msg); // reads msg; parse errors
// M may be given explicitly (Marshal<M>(v)) or is deduced from the member
// function when V has exactly one MarshalPB / UnmarshalPB.
#pragma once

#include <google/protobuf/message.h>

#include <concepts>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/base64.h"
#include "base/error.h"
#include "sdk/kms/protobuf/codec.h"

namespace ostrel::sdk::kms::protobuf {

template <class M, class V>
concept MarshalsTo = std::derived_from<M, ::google::protobuf::Message> &&
    requires(const V& v, M& m) {
  { v.MarshalPB(m) } -> std::convertible_to<base::Error>;
};

template <class M, class V>
concept UnmarshalsFrom = std::derived_from<M, ::google::protobuf::Message> &&
    requires(V& v, const M& m) {
  { v.UnmarshalPB(m) } -> std::convertible_to<base::Error>;
};

namespace internal {

template <class F>
struct MessageArg {};
template <class C, class M>
struct MessageArg<base::Error (C::*)(M&) const> {
  using type = M;
};
template <class C, class M>
struct MessageArg<base::Error (C::*)(M&) const noexcept> {
  using type = M;
};
template <class C, class M>
struct MessageArg<base::Error (C::*)(const M&)> {
  using type = M;
};
template <class C, class M>
struct MessageArg<base::Error (C::*)(const M&) noexcept> {
  using type = M;
};

}  // namespace internal

// The message type of V, from its MarshalPB.
template <class V>
using MarshalMessageOf = typename internal::MessageArg<decltype(&V::MarshalPB)>::type;
// The message type of V, from its UnmarshalPB.
template <class V>
using UnmarshalMessageOf = typename internal::MessageArg<decltype(&V::UnmarshalPB)>::type;

// Lets v fill a new message and encodes it. Returns the bytes, or the error of
// MarshalPB or of the encoder unchanged.
template <class M, class V>
requires MarshalsTo<M, V> base::Result<base::Bytes> Marshal(const V& v) {
  M msg;
  if (base::Error err = v.MarshalPB(msg)) return base::Fail(std::move(err));
  return EncodeBinary(msg);
}

template <class V>
requires MarshalsTo<MarshalMessageOf<V>, V> base::Result<base::Bytes> Marshal(const V& v) {
  return Marshal<MarshalMessageOf<V>>(v);
}

// Decodes data into a new message and lets v read it. Returns the decoder's
// error (v untouched), else the error of UnmarshalPB, unchanged.
template <class M, class V>
requires UnmarshalsFrom<M, V> base::Error Unmarshal(std::span<const uint8_t> data, V& v) {
  M msg;
  if (base::Error err = DecodeBinary(data, msg)) return err;
  return v.UnmarshalPB(std::as_const(msg));
}

template <class M, class V>
requires UnmarshalsFrom<M, V> base::Error Unmarshal(std::string_view data, V& v) {
  return Unmarshal<M>(base::AsBytes(data), v);
}

template <class V>
requires UnmarshalsFrom<UnmarshalMessageOf<V>, V> base::Error Unmarshal(
    std::span<const uint8_t> data, V& v) {
  return Unmarshal<UnmarshalMessageOf<V>>(data, v);
}

template <class V>
requires UnmarshalsFrom<UnmarshalMessageOf<V>, V> base::Error Unmarshal(std::string_view data,
                                                                        V& v) {
  return Unmarshal<UnmarshalMessageOf<V>>(base::AsBytes(data), v);
}

}  // namespace ostrel::sdk::kms::protobuf
