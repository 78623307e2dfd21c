// The message helpers of the server's stored and replicated records: the same
// conversions as the API's message package, reached through one name here.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "base/base64.h"
#include "base/error.h"
#include "base/time.h"
#include "sdk/kms/protobuf/marshal.h"
#include "sdk/kms/protobuf/well_known.h"

namespace ostrel::internal::protobuf {

using sdk::kms::protobuf::MarshalMessageOf;
using sdk::kms::protobuf::MarshalsTo;
using sdk::kms::protobuf::UnmarshalMessageOf;
using sdk::kms::protobuf::UnmarshalsFrom;

// A new message filled by v's MarshalPB, with that call's error. Callers look
// at the error first: on error the message may be partly filled.
template <class M, class V>
requires MarshalsTo<M, V> std::pair<M, base::Error> MarshalPB(const V& v) {
  std::pair<M, base::Error> r;
  r.second = v.MarshalPB(r.first);
  return r;
}

template <class V>
requires MarshalsTo<MarshalMessageOf<V>, V> std::pair<MarshalMessageOf<V>, base::Error> MarshalPB(
    const V& v) {
  return MarshalPB<MarshalMessageOf<V>>(v);
}

// The deterministic binary encoding of v's message.
template <class M, class V>
requires MarshalsTo<M, V> base::Result<base::Bytes> Marshal(const V& v) {
  return sdk::kms::protobuf::Marshal<M>(v);
}

template <class V>
requires MarshalsTo<MarshalMessageOf<V>, V> base::Result<base::Bytes> Marshal(const V& v) {
  return sdk::kms::protobuf::Marshal<MarshalMessageOf<V>>(v);
}

// Decodes data into a new message and lets v read it; the first error.
template <class M, class V>
requires UnmarshalsFrom<M, V> base::Error Unmarshal(std::span<const uint8_t> data, V& v) {
  return sdk::kms::protobuf::Unmarshal<M>(data, v);
}

template <class V>
requires UnmarshalsFrom<UnmarshalMessageOf<V>, V> base::Error Unmarshal(
    std::span<const uint8_t> data, V& v) {
  return sdk::kms::protobuf::Unmarshal<UnmarshalMessageOf<V>>(data, v);
}

template <class V>
requires UnmarshalsFrom<UnmarshalMessageOf<V>, V> base::Error Unmarshal(std::string_view data,
                                                                        V& v) {
  return Unmarshal(base::AsBytes(data), v);
}

// The Timestamp of t's seconds and nanoseconds.
inline ::google::protobuf::Timestamp Time(base::Time t) { return sdk::kms::protobuf::Time(t); }

}  // namespace ostrel::internal::protobuf
