/*
 * Turns log records into length-prefixed protobuf messages for the binary stream. Handle converts
 * a Record to a LogRecord, with frames when the level is traced, and passes it to
 * AppendStreamRecord, which checks the text, cuts a copy if the record is too long and appends
 * prefix and message to a buffer. That buffer goes to the writer in a single Write, so a failure
 * before it writes nothing.
 */
#include "internal/log/proto_handler.h"

#include "internal/pool/pool.h"

namespace ostrel::internal::log {
namespace {

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte gives the length n and min, the smallest code point that needs n bytes. C0 80
    // decodes to 0, below the minimum of 0x80, so this overlong form is refused.
    size_t n;
    uint32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
      n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

base::Error checkUTF8(const ::varrok::kms::LogRecord& msg) {
  if (!validUTF8(msg.message())) return base::Error::New("log: message is not valid UTF-8");
  for (const auto& f : msg.trace()) {
    if (!validUTF8(f.function()) || !validUTF8(f.file()))
      return base::Error::New("log: stack frame is not valid UTF-8");
  }
  return {};
}

// The longest prefix of s of at most n bytes that does not split a character.
size_t utf8Prefix(std::string_view s, size_t n) {
  // Past this line s[n] exists and is the first byte cut off. If it is a continuation byte, the
  // cut falls inside a character: for C3 A9 and n = 1, n drops to 0.
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

base::Error AppendStreamRecord(const ::varrok::kms::LogRecord& in, base::Bytes& out) {
  if (base::Error err = checkUTF8(in)) return err;
  const ::varrok::kms::LogRecord* msg = &in;
  ::varrok::kms::LogRecord cut;
  size_t size = msg->ByteSizeLong();
  if (size > kMaxStreamRecord) {
    cut = in;
    // Cutting k bytes of the message shrinks the record by at least k.
    while ((size = cut.ByteSizeLong()) > kMaxStreamRecord) {
      // At 5000 bytes the excess is 904, so a 2000-byte message keeps 1096 bytes, or slightly
      // fewer to end on a whole character.
      size_t excess = size - kMaxStreamRecord;
      std::string* m = cut.mutable_message();
      if (m->size() >= excess) {
        m->resize(utf8Prefix(*m, m->size() - excess));
      } else if (cut.trace_size() > 0) {
        cut.mutable_trace()->RemoveLast();
      } else {
        m->clear();
        if (cut.ByteSizeLong() > kMaxStreamRecord)
          return base::Error::New("log: record does not fit the log stream");
      }
    }
    msg = &cut;
  }
  size_t off = out.size();
  out.resize(off + 4 + size);
  uint8_t* p = out.data() + off;
  p[0] = static_cast<uint8_t>(size >> 24);
  p[1] = static_cast<uint8_t>(size >> 16);
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  if (!msg->SerializeToArray(p + 4, static_cast<int>(size))) {
    // Restores the caller's buffer, so a failed call leaves no partial record behind.
    out.resize(off);
    return base::Error::New("log: cannot encode record");
  }
  return {};
}

base::Error ProtoHandler::Handle(const Record& r) {
  ::varrok::kms::LogRecord msg;
  if (opts_.Traced(r.Level)) {
    if (base::Error err = r.MarshalPB(msg)) return err;
  } else {
    // r is const, so the frames are cleared on a copy; MarshalPB then has no addresses to look up.
    Record bare = r;
    bare.ClearFrames();
    if (base::Error err = bare.MarshalPB(msg)) return err;
  }
  pool::Buffer buf(1024);
  if (base::Error err = AppendStreamRecord(msg, *buf)) return err;
  return out_.Write(*buf);
}

std::shared_ptr<ProtoHandler> NewProtoHandler(std::shared_ptr<base::Writer> w,
                                              HandlerOptions opts) {
  return std::make_shared<ProtoHandler>(std::move(w), std::move(opts));
}

}  // namespace ostrel::internal::log
