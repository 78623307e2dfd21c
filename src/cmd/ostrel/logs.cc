/*
 * Attaches to a server's log stream and prints the records as styled text or JSON. logs() turns
 * the flags into a LogRequest, with the parse functions reading --level, --since and --trace, and
 * any bad value ends the command before the stream is opened. Records are then pulled one at a
 * time, rendered by recordText or as JSON, until the stream ends, the user interrupts or the
 * --records count is reached. The date helpers build on one another: digits reads a field,
 * parseDate and parseClock check the layout, and civil checks the ranges and gives epoch seconds.
 */
#include "cmd/ostrel/logs.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>

#include "base/escape.h"
#include "base/io.h"
#include "base/text.h"
#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/client.h"
#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/interrupt.h"
#include "cmd/ostrel/json.h"
#include "sdk/kms/eof.h"

namespace ostrel::cmd {

namespace {

constexpr std::string_view kLogsUsage =
    "Usage:\n"
    "    ostrel logs [-k] [-q] [--short] [--json] [-a KEY] [-l LEVEL] [-m MSG]\n"
    "                [--since WHEN] [-n NUM] HOST[:PORT]\n"
    "\n"
    "    -a, --api-key KEY           API key to authenticate to the KMS cluster.\n"
    "                                Defaults to $VARROK_KMS_API_KEY.\n"
    "    -l, --level LEVEL           Only show records with this log level.\n"
    "                                Defaults to 'WARN'.\n"
    "    -m, --message MSG           Only show records containing this message.\n"
    "    -s  --since   WHEN          Show historical records. WHEN may be an\n"
    "                                absolute point in time or relative to the\n"
    "                                current time, like 'today' or '5 min ago'.\n"
    "        --trace LEVEL           Only show stack traces for records with a\n"
    "                                log level >= LEVEL. Defaults to 'ERROR'.\n"
    "        --short                 Only print the timestamp, log level and log\n"
    "                                message as one line.\n"
    "    -n, --records N             Print only the latest N log records.\n"
    "    -q, --quiet                 Suppress all informational messages and only\n"
    "                                show log records.\n"
    "        --json                  Print output in JSON format.\n"
    "    -k, --insecure              Skip server certificate verification.\n";

// Empty since and trace mean the flag was not given, and logs() then leaves the request's start
// time alone and uses ERROR for traces. A records value of zero or less sets no limit.
struct logsOptions {
  std::string apiKey, level, message, since, method, trace;
  bool json = false, insecure = false, shortForm = false, quiet = false, help = false;
  int64_t records = 0;
  void define(flag::FlagSet& fs) {
    flagsAPIKey(fs, apiKey);
    flagsOutputJSON(fs, json);
    flagsInsecureSkipVerify(fs, insecure);
    fs.String(&level, "level", 'l', "warn", "Only show records with this log level");
    fs.String(&message, "message", 'm', "", "Only show records containing this message");
    fs.String(&since, "since", 's', "", "Show historical records");
    fs.String(&method, "method", 0, "", "");
    fs.MarkHidden("method");
    fs.String(&trace, "trace", 0, "", "Only show stack traces for records with this level or above");
    fs.Bool(&shortForm, "short", 0, false, "Print one line per record");
    fs.Int(&records, "records", 'n', 0, "Print only the latest N log records");
    fs.Bool(&quiet, "quiet", 'q', false, "Suppress all informational messages");
    flagsHelp(fs, help);
  }
};

// The cast to unsigned char is needed because toupper is undefined for negative char values, which
// bytes above 127 can be.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Exactly n decimal digits at s[at].
bool digits(std::string_view s, size_t at, size_t n, int& v) {
  // Checking the length first lets callers probe short strings. On failure v may hold a partly
  // read number, so it counts only after true.
  if (at + n > s.size()) return false;
  v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

// Seconds since the epoch of a UTC civil time; false for a day or clock out
// of range.
bool civil(int y, int mo, int d, int h, int mi, int s, int64_t& out) {
  // The month must be checked before it indexes kDays. The whole check matters because timegm
  // normalises instead of failing: 2024-02-30 would silently become March 1.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 and 2000 are leap years, 1900 is not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, so the process time zone has no effect here.
  out = ::timegm(&tm);
  return true;
}

bool parseDate(std::string_view s, int& y, int& mo, int& d) {
  // The size test comes first, so the fixed indexes that follow stay in bounds.
  return s.size() == 10 && digits(s, 0, 4, y) && s[4] == '-' && digits(s, 5, 2, mo) &&
         s[7] == '-' && digits(s, 8, 2, d);
}

bool parseClock(std::string_view s, int& h, int& mi, int& sec) {
  return s.size() == 8 && digits(s, 0, 2, h) && s[2] == ':' && digits(s, 3, 2, mi) &&
         s[5] == ':' && digits(s, 6, 2, sec);
}

// "2006-01-02T15:04:05[.frac](Z|+07:00)".
bool parseRFC3339(std::string_view s, base::Time& out) {
  int y, mo, d, h, mi, sec;
  // Twenty characters is the least possible: 19 for date, separator and clock, and one for the
  // zone. This also keeps s[10] and the substr calls in range.
  if (s.size() < 20 || !parseDate(s.substr(0, 10), y, mo, d) || (s[10] != 'T' && s[10] != 't') ||
      !parseClock(s.substr(11, 8), h, mi, sec))
    return false;
  size_t at = 19;
  int64_t nsec = 0;
  if (at < s.size() && s[at] == '.') {
    size_t n = 0;
    ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits past the ninth are still consumed and counted but not added, so a longer fraction
      // is cut to nanoseconds and nsec cannot overflow.
      if (n < 9) nsec = nsec * 10 + (s[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0) return false;
    // Scales a short fraction to nanoseconds: ".5" gives nsec 5 and n 1, and eight rounds make it
    // 500000000.
    for (; n < 9; ++n) nsec *= 10;
  }
  int64_t offset = 0;
  std::string_view zone = s.substr(at);
  // Z leaves the offset at zero. Otherwise the rest must be exactly a sign, two digits, a colon
  // and two digits, so trailing text fails here too.
  if (zone == "Z" || zone == "z") {
  } else {
    int zh, zm;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, zh) ||
        zone[3] != ':' || !digits(zone, 4, 2, zm) || zh > 23 || zm > 59)
      return false;
    offset = (zh * 3600 + zm * 60) * (zone[0] == '-' ? -1 : 1);
  }
  int64_t unix;
  if (!civil(y, mo, d, h, mi, sec, unix)) return false;
  // civil read the local clock as if it were UTC, so the offset is taken off: 10:00:00+02:00 has
  // offset 7200 and becomes 08:00:00 UTC.
  out = base::Time::Unix(unix - offset, nsec);
  return true;
}

// The UTC midnight of the UTC date of t.
base::Time midnightUTC(base::Time t) {
  int64_t s = t.UnixSeconds();
  int64_t day = s / 86400;
  // Division truncates toward zero, so times before 1970 need one day less: second -1 gives day 0
  // and must land on day -1.
  if (s % 86400 < 0) --day;
  return base::Time::Unix(day * 86400);
}

bool stripSuffix(std::string_view s, std::string_view suffix, std::string_view& rest) {
  if (!s.ends_with(suffix)) return false;
  // rest is a view into the caller's text, not a copy, and is left untouched when the suffix does
  // not match.
  rest = base::TrimSpace(s.substr(0, s.size() - suffix.size()));
  return true;
}

// Labels are padded to five columns so that messages line up. Levels between the named ones take
// the name below them, so 7 is WARN and 2 is INFO, while anything negative is DEBUG.
std::string_view labelOf(int64_t level) {
  if (level >= 8) return "ERROR";
  if (level >= 4) return "WARN ";
  if (level < 0) return "DEBUG";
  return "INFO ";
}

// The thresholds must stay the same as in labelOf, or a label would get another level's colour.
std::string styledLabel(int64_t level) {
  if (level >= 8) return Red(labelOf(level));
  if (level >= 4) return Yellow(labelOf(level));
  if (level < 0) return Blue(labelOf(level));
  return Green(labelOf(level));
}

}  // namespace

base::Result<int64_t> parseLevel(std::string_view text) {
  const std::string l = base::Lower(text);
  if (l == "debug") return -4;
  if (l == "info") return 0;
  if (l == "warn") return 4;
  if (l == "error") return 8;
  // Any number the parser accepts is a valid level, not only the four named ones.
  auto n = flag::ParseInt(text, true);
  if (!n) return base::Fail(base::Errorf("invalid level '{}'", base::Escape(text)));
  return *n;
}

std::string levelName(int64_t level) {
  struct named {
    int64_t n;
    std::string_view name;
  };
  // The order must be descending, as the first entry not above the level wins: 7 skips ERROR and
  // becomes WARN+3. DEBUG comes last and takes whatever is left, so -6 is DEBUG-2 and -2 is
  // DEBUG+2.
  static constexpr named kLevels[] = {{8, "ERROR"}, {4, "WARN"}, {0, "INFO"}, {-4, "DEBUG"}};
  for (const named& l : kLevels) {
    if (level >= l.n || l.n == -4) {
      if (level == l.n) return std::string(l.name);
      return fmt::format("{}{:+d}", l.name, level - l.n);
    }
  }
  return "";
}

// Forms are tried from the most specific to the most general, and words are matched in exact case.
// Once a form's layout matches, a bad value in it fails at once instead of trying the next form.
base::Result<base::Time> parseSince(std::string_view text, base::Time now) {
  auto invalid = [&] { return base::Fail(base::Errorf("invalid '--since {}'", base::Escape(text))); };
  auto count = [&](std::string_view n) { return flag::ParseInt(n, true); };
  if (text == "today") return midnightUTC(now);
  // Going back 24 hours before cutting to midnight gives the start of the previous UTC day.
  if (text == "yesterday") return midnightUTC(now.Add(-std::chrono::hours(24)));
  struct unit {
    std::string_view one, many;
    base::Duration d;
  };
  static const unit kUnits[] = {
      {"day ago", "days ago", std::chrono::hours(24)},
      {"hour ago", "hours ago", std::chrono::hours(1)},
      {"min ago", "", std::chrono::minutes(1)},
      {"sec ago", "", std::chrono::seconds(1)},
  };
  std::string_view rest;
  // These suffixes must be tried before the bare "ago" below, which would take "5 min" as a
  // duration. "3 days ago" leaves "3" and yields now minus 72 hours.
  for (const unit& u : kUnits) {
    if (stripSuffix(text, u.one, rest) || (!u.many.empty() && stripSuffix(text, u.many, rest))) {
      auto n = count(rest);
      if (!n) return invalid();
      return now.Add(-*n * u.d);
    }
  }
  // What precedes "ago" is a compact duration here, such as "1h30m".
  if (stripSuffix(text, "ago", rest)) {
    auto d = base::ParseDuration(rest);
    if (!d) return invalid();
    return now.Add(-*d);
  }
  int y, mo, d, h, mi, s;
  int64_t unix;
  if (parseClock(text, h, mi, s)) {
    // A bare clock takes its date from the local time zone, but the result is then computed as
    // UTC.
    const time_t local = static_cast<time_t>(now.UnixSeconds());
    struct tm tm {};
    ::localtime_r(&local, &tm);
    if (civil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, h, mi, s, unix))
      return base::Time::Unix(unix);
    return invalid();
  }
  if (parseDate(text, y, mo, d)) {
    if (civil(y, mo, d, 0, 0, 0, unix)) return base::Time::Unix(unix);
    return invalid();
  }
  // Date, one space and clock, 19 characters in all and read as UTC. With a T in place of the
  // space the text goes on to parseRFC3339, which insists on a zone.
  if (text.size() == 19 && text[10] == ' ' && parseDate(text.substr(0, 10), y, mo, d) &&
      parseClock(text.substr(11), h, mi, s)) {
    if (civil(y, mo, d, h, mi, s, unix)) return base::Time::Unix(unix);
    return invalid();
  }
  base::Time t;
  if (parseRFC3339(text, t)) return t;
  return invalid();
}

base::Result<int64_t> parseTraceLevel(std::string_view text) {
  const std::string u = upper(text);
  if (u == "DEBUG") return -4;
  if (u == "INFO") return 0;
  if (u == "WARN") return 4;
  if (u == "ERROR") return 8;
  // NEVER and ALWAYS are the two ends of the 32-bit range that numbers are held to below, so no
  // number can lie beyond them.
  if (u == "NEVER") return INT32_MAX;
  if (u == "ALWAYS") return INT32_MIN;
  auto n = flag::ParseInt(text, true);
  if (!n || *n < INT32_MIN || *n > INT32_MAX)
    return base::Fail(base::Errorf("invalid trace level '{}'", base::Escape(text)));
  return *n;
}

std::string recordText(const sdk::kms::LogRecord& rec, bool shortForm) {
  std::string out;
  if (rec.Time.IsZero()) out.append(shortForm ? 21 : 19, ' ');
  else out += rec.Time.FormatDateTime();
  out += ' ';
  out += styledLabel(rec.Level);
  out += ' ';
  out += rec.Message;
  out += '\n';
  if (shortForm) return out;
  for (const sdk::kms::StackFrame& f : rec.Trace) {
    std::string frame = fmt::format("{}:{}:{}()", f.File, f.Line, f.Function);
    // 26 columns are the 19 of the timestamp, a space, the 5 of the label and another space, so
    // frames start below the message.
    out.append(26, ' ');
    out += f.File.starts_with(kOwnSourcePrefix) ? frame : Dim(frame);
    out += '\n';
  }
  return out;
}

void listLogsFlags(const std::function<void(const flag::Flag&)>& fn) {
  listFlagsOf<logsOptions>(fn);
}

void logs(const std::string& name, std::span<const std::string> args) {
  logsOptions o;
  flag::FlagSet fs(name);
  o.define(fs);
  fs.SetUsage([] { std::fwrite(kLogsUsage.data(), 1, kLogsUsage.size(), stdout); });
  // A false result means there is nothing left to run.
  if (!parseFlags(fs, o.help, args)) return;
  const auto& rest = fs.Args();
  if (rest.empty()) Exit("no host specified");
  if (rest.size() > 1) Exit("too many arguments");

  auto client = NewClient({{}, o.insecure, o.apiKey});
  sdk::kms::LogRequest req;
  req.Host = rest[0];
  auto level = parseLevel(o.level);
  if (!level) Exitf("{}", level.error());
  req.Level = *level;
  req.Message = o.message;
  if (!o.since.empty()) {
    auto since = parseSince(o.since, base::Time::Now());
    if (!since) Exitf("{}", since.error());
    req.Since = *since;
  }
  // 8 is ERROR, the default the usage text promises for --trace.
  req.TraceLevel = 8;
  if (!o.trace.empty()) {
    auto trace = parseTraceLevel(o.trace);
    if (!trace) Exitf("{}", trace.error());
    req.TraceLevel = *trace;
  }

  // Declared before the stream so that it outlives it; its context is also consulted after the
  // loop.
  InterruptContext interrupt;
  auto stream = client->Logs(interrupt.Context(), req);
  if (!stream) Exit(stream.error());
  // The writer below bypasses stdio, so text still buffered in stdout must go out first to keep
  // the order.
  std::fflush(stdout);
  base::FileWriter out(1);
  // Exit does not come back to run destructors, so the stream is closed by hand first.
  auto fail = [&](const base::Error& err) {
    stream->Close();
    Exit(err);
  };
  // Left out with --json so that the output holds nothing but JSON.
  if (!o.quiet && !o.json) {
    std::string text = fmt::format(
        "Successfully attached to '{}'. Log records [>= {}] are printed below.\n\n", rest[0],
        levelName(req.Level));
    if (base::Error err = out.Write(base::AsBytes(text))) fail(err);
  }
  int64_t printed = 0;
  bool limited = false;
  while (auto rec = stream->Next()) {
    if (o.json) {
      if (base::Error err = FprintJSON(out, *rec)) fail(err);
    } else {
      if (base::Error err = out.Write(base::AsBytes(recordText(*rec, o.shortForm)))) fail(err);
    }
    // Testing after printing stops right at the limit: with -n 2 the loop ends after the second
    // record without waiting for a third.
    if (o.records > 0 && ++printed >= o.records) {
      limited = true;
      break;
    }
  }
  base::Error err = stream->Close();
  // Closing a stream cut short by --records is no failure of the stream.
  if (limited) return;
  // Cancellation, end of stream and an interrupt by the user are normal ways for a log session to
  // finish, so only other errors make the command fail.
  if (err && !base::Is(err, base::Canceled()) && !base::Is(err, sdk::kms::ErrEOF()) && !interrupt.Context().Err()) Exit(err);
}

}  // namespace ostrel::cmd
