// Conversions between points in time and durations and the well-known
// Timestamp and Duration messages. All functions are pure and thread-safe.
#pragma once

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include "base/gofmt.h"
#include "base/time.h"

namespace ostrel::sdk::kms::protobuf {

// seconds = whole seconds since the Unix epoch rounded down, nanos in
// [0, 999999999]. The zero time gives seconds -62135596800.
::google::protobuf::Timestamp Time(base::Time t);

// seconds + nanos/1e9 after the Unix epoch, nanos outside [0, 1e9) carried into
// the seconds (saturating at the int64 range). An absent Timestamp field reads
// as its default instance: 1970-01-01T00:00:00Z, not the zero time.
base::Time ToTime(const ::google::protobuf::Timestamp& ts);

// seconds = d / 1e9 rounded toward zero, nanos = the remainder (sign of d).
::google::protobuf::Duration Duration(base::Duration d);

// seconds * 1e9 + nanos nanoseconds, saturated to the int64 range. An absent
// Duration field reads as its default instance: 0.
base::Duration ToDuration(const ::google::protobuf::Duration& d);

}  // namespace ostrel::sdk::kms::protobuf
