/*
 * Encodes a protobuf message as JSON and writes it in a single call, re-indented first when the
 * caller says the output is a terminal. IndentJSON makes one pass over text that must be
 * well-formed JSON, tracking only nesting depth and whether it is inside a string.
 */
#include "cmd/ostrel/json.h"

namespace ostrel::cmd {

std::string IndentJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool inString = false, escaped = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 4, ' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (inString) {
      out += c;
      // An escaped character never ends the string: in "a\"b" the middle quote is copied and the
      // string goes on.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // Empty objects and arrays stay together as {} or [], without a line break or a change of
        // depth.
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out += in[++i];
          break;
        }
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        out += c;
    }
  }
  return out;
}

base::Error writeJSON(base::Writer& w, const ::google::protobuf::Message& msg, bool terminal) {
  internal::pool::Buffer buf(1000);
  auto json = sdk::kms::protobuf::EncodeJSON(msg);
  if (!json) return json.error();
  std::string text = terminal ? IndentJSON(*json) : std::move(*json);
  buf->assign(text.begin(), text.end());
  return w.Write(*buf);
}

}  // namespace ostrel::cmd
