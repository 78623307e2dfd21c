// Pieces of the OpenMetrics text format: numbers, escaping and names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::internal::metrics {

// A sample value: "+Inf", "-Inf", "NaN", or the shortest decimal that reads
// back as the same double ("0.001", "3", "1e+21").
void AppendNumber(std::string& out, double v);
void AppendNumber(std::string& out, uint64_t v);

// A bound in the canonical form of the "le" label: a whole number keeps a
// ".0" ("1.0", "1048576.0"); "+Inf" for the last bucket.
void AppendBound(std::string& out, double v);

// A label value or help text with backslash, double quote and line feed
// escaped as \\, \" and \n.
void AppendEscaped(std::string& out, std::string_view s);

bool ValidUTF8(std::string_view s);
// [a-zA-Z_:][a-zA-Z0-9_:]*
bool ValidMetricName(std::string_view s);
// [a-zA-Z_][a-zA-Z0-9_]*, not beginning with "__" (reserved).
bool ValidLabelName(std::string_view s);

}  // namespace ostrel::internal::metrics
