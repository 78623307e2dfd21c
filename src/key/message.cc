/*
 * Encodes protobuf messages deterministically into buffers of their exact size, parses them back,
 * and wipes strings that held key bytes; encoding and parsing failures come back as errors that
 * name the message type.
 */
#include "key/message.h"

#include <openssl/crypto.h>

#include <climits>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

namespace ostrel::key {

base::Result<base::Bytes> encodeMessage(const google::protobuf::Message& msg) {
  // ByteSizeLong also caches the sizes of nested messages, which SerializeWithCachedSizes reads
  // below, so msg must not change between the two calls.
  const size_t size = msg.ByteSizeLong();
  if (size > static_cast<size_t>(INT_MAX))
    return base::Fail(base::Errorf("protobuf: {} too large to encode ({} bytes)",
                                   msg.GetDescriptor()->full_name(), size));
  base::Bytes out(size);
  google::protobuf::io::ArrayOutputStream array(out.data(), static_cast<int>(size));
  google::protobuf::io::CodedOutputStream coded(&array);
  coded.SetSerializationDeterministic(true);
  msg.SerializeWithCachedSizes(&coded);
  // A count other than size means that the buffer is not one complete encoding. What was written
  // may already include key bytes, hence the wipe before failing.
  if (coded.HadError() || static_cast<size_t>(coded.ByteCount()) != size) {
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail(
        base::Errorf("protobuf: failed to encode {}", msg.GetDescriptor()->full_name()));
  }
  return out;
}

base::Error decodeMessage(std::span<const uint8_t> data, google::protobuf::Message& msg) {
  if (data.size() > static_cast<size_t>(INT_MAX) ||
      !msg.ParseFromArray(data.data(), static_cast<int>(data.size())))
    return base::Errorf("protobuf: invalid binary encoding of {}",
                        msg.GetDescriptor()->full_name());
  return {};
}

void cleanse(std::string* s) {
  if (s != nullptr && !s->empty()) OPENSSL_cleanse(s->data(), s->size());
}

}  // namespace ostrel::key
