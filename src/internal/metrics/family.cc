/*
 * Turns a metric family into exposition text: metadata lines first, then the samples of its
 * series. Write emits the metadata and hands over to the virtual writeSamples, whose template
 * override picks the WriteSamples overload for the kind of series. The overloads build their lines
 * on appendSeries, which writes name, suffix and labels, and then add the number. checkValues
 * guards the way in, so stored values match the label names in count.
 */
#include "internal/metrics/family.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "internal/log/logger.h"
#include "internal/metrics/text.h"

namespace ostrel::internal::metrics {

const char* TypeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
    case Type::kInfo:
      return "info";
  }
  return "unknown";
}

// desc_ is declared before exposed_ and so is filled first, which lets exposed_ be built from it:
// "http" with unit "bytes" becomes "http_bytes".
FamilyBase::FamilyBase(Type type, Desc desc)
    : type_(type),
      desc_(std::move(desc)),
      exposed_(desc_.unit.empty() ? desc_.name : desc_.name + "_" + desc_.unit) {}

void FamilyBase::Write(std::string& out) const {
  fmt::format_to(std::back_inserter(out), "# TYPE {} {}\n", exposed_, TypeName(type_));
  if (!desc_.unit.empty())
    fmt::format_to(std::back_inserter(out), "# UNIT {} {}\n", exposed_, desc_.unit);
  if (!desc_.help.empty()) {
    fmt::format_to(std::back_inserter(out), "# HELP {} ", exposed_);
    AppendEscaped(out, desc_.help);
    out += '\n';
  }
  writeSamples(out);
}

// Values are matched to labels by position, so a wrong count cannot be mapped and is refused
// before the text is looked at.
bool FamilyBase::checkValues(std::span<const std::string_view> values) const {
  if (values.size() != desc_.labels.size()) {
    log::Warnf("metrics: family {} takes {} label values, got {}", base::Quote(desc_.name),
               desc_.labels.size(), values.size());
    return false;
  }
  for (size_t i = 0; i < values.size(); i++) {
    if (!ValidUTF8(values[i])) {
      log::Warnf("metrics: invalid value {} of label {} of family {}: not valid UTF-8",
                 base::Quote(values[i]), desc_.labels[i], base::Quote(desc_.name));
      return false;
    }
  }
  return true;
}

namespace {

// name{a="x",b="y",le="1.0"} or name alone.
void appendSeries(std::string& out, const FamilyBase& f, std::string_view suffix,
                  const std::vector<std::string>& values, const double* le = nullptr,
                  bool inf = false) {
  out += f.Exposed();
  out += suffix;
  if (values.empty() && !le && !inf) return;
  out += '{';
  const auto& names = f.desc().labels;
  for (size_t i = 0; i < values.size(); i++) {
    if (i) out += ',';
    out += names[i];
    out += "=\"";
    AppendEscaped(out, values[i]);
    out += '"';
  }
  if (le || inf) {
    if (!values.empty()) out += ',';
    out += "le=\"";
    if (inf)
      out += "+Inf";
    else
      AppendBound(out, *le);
    out += '"';
  }
  out += '}';
}

void appendCreated(std::string& out, const FamilyBase& f, const std::vector<std::string>& values,
                   const Series& s) {
  appendSeries(out, f, "_created", values);
  // Nanoseconds are cut to milliseconds and padded to three digits: 7900000 ns gives 7 and prints
  // as ".007", where unpadded it would read as .7.
  fmt::format_to(std::back_inserter(out), " {}.{:03}\n", s.Created().UnixSeconds(),
                 s.Created().Nanosecond() / 1000000);
}

}  // namespace

void WriteSamples(std::string& out, const FamilyBase& f, const std::vector<std::string>& values,
                  const Counter& s) {
  appendSeries(out, f, "_total", values);
  out += ' ';
  double frac = s.Fraction();
  // A whole count is written as it is, without passing through double, which is exact only up to
  // 2^53.
  if (frac == 0)
    AppendNumber(out, s.Whole());
  else
    AppendNumber(out, static_cast<double>(s.Whole()) + frac);
  out += '\n';
  appendCreated(out, f, values, s);
}

void WriteSamples(std::string& out, const FamilyBase& f, const std::vector<std::string>& values,
                  const Gauge& s) {
  appendSeries(out, f, "", values);
  out += ' ';
  AppendNumber(out, s.Value());
  out += '\n';
}

void WriteSamples(std::string& out, const FamilyBase& f, const std::vector<std::string>& values,
                  const Histogram& s) {
  // One snapshot feeds the whole block, so buckets, count and sum agree.
  Histogram::Snapshot snap = s.Read();
  const auto& bounds = s.Bounds();
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds.size(); i++) {
    // Snapshot buckets hold their own counts, while exposed ones include those below. With bounds
    // 1 and 5 and counts 2, 3 and 1 for +Inf, the lines read 2, 5 and, from snap.count, 6.
    cumulative += snap.buckets[i];
    appendSeries(out, f, "_bucket", values, &bounds[i]);
    out += ' ';
    AppendNumber(out, cumulative);
    out += '\n';
  }
  appendSeries(out, f, "_bucket", values, nullptr, true);
  out += ' ';
  AppendNumber(out, snap.count);
  out += '\n';
  appendSeries(out, f, "_count", values);
  out += ' ';
  AppendNumber(out, snap.count);
  out += '\n';
  appendSeries(out, f, "_sum", values);
  out += ' ';
  AppendNumber(out, snap.sum);
  out += '\n';
  appendCreated(out, f, values, s);
}

void WriteSamples(std::string& out, const FamilyBase& f, const std::vector<std::string>& values,
                  const Info&) {
  // The facts are in the label values, so the sample is a constant 1.
  appendSeries(out, f, "_info", values);
  out += " 1\n";
}

}  // namespace ostrel::internal::metrics
