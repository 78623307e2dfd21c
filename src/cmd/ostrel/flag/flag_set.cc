/*
 * Parses a command's arguments into variables that the command owns. Each registration method
 * stores the default and wraps the target pointer in a setter closure, which add keeps in an
 * Entry. Parse then hands each flag argument to parseLong or parseShort; both find the Entry and
 * go through FlagSet::set, which runs the closure, adds context to an error and marks the flag as
 * changed. The list setters read that mark to tell the first use from later ones, so it may only
 * be set after the closure has run.
 */
#include "cmd/ostrel/flag/flag_set.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/escape.h"

namespace ostrel::cmd::flag {

namespace {

base::Error syntaxError(std::string_view s) {
  return base::Errorf("parsing {}: invalid syntax", base::Quote(s));
}

base::Error rangeError(std::string_view s) {
  return base::Errorf("parsing {}: value out of range", base::Quote(s));
}

// Digits of s in the given base into v; false on a bad digit or empty s;
// overflow past limit sets *overflow and keeps scanning the syntax.
bool scanDigits(std::string_view s, unsigned base, uint64_t limit, uint64_t& v, bool& overflow) {
  // Reached with empty text for "" and also for "0x", whose prefix has already been cut off; both
  // are syntax errors.
  if (s.empty()) return false;
  v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    if (d >= base) return false;
    // After an overflow the remaining characters are still checked, so a long number with a bad
    // character at its end is reported as a syntax error, not as out of range.
    if (overflow) continue;
    // Tests v * base + d > limit without computing it, as that could wrap. With limit
    // 9223372036854775807 and v = 922337203685477580 in base 10, d = 7 gives a bound equal to v
    // and passes, while d = 8 lowers the bound by one and overflows.
    if (v > (limit - d) / base) overflow = true;
    else v = v * base + d;
  }
  return true;
}

// Splits off a base prefix: 0x, 0o, 0b, or a leading 0 (octal).
unsigned basePrefix(std::string_view& s) {
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 turns an upper-case ASCII letter into lower case, so 0X, 0O and 0B work
    // too.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') { s.remove_prefix(2); return 16; }
    if (p == 'o') { s.remove_prefix(2); return 8; }
    if (p == 'b') { s.remove_prefix(2); return 2; }
    // "010" becomes "10" in base 8, which is 8, and "08" fails later because 8 isn't an octal
    // digit. A single "0" doesn't get here and is read as decimal.
    s.remove_prefix(1);
    return 8;
  }
  return 10;
}

std::vector<std::string_view> splitComma(std::string_view s) {
  std::vector<std::string_view> out;
  // An empty value means no elements, so "--tag=" empties a list. Empty parts elsewhere are kept:
  // "a,,b" gives "a", "" and "b".
  if (s.empty()) return out;
  for (;;) {
    size_t k = s.find(',');
    out.push_back(s.substr(0, k));
    if (k == std::string_view::npos) break;
    s.remove_prefix(k + 1);
  }
  return out;
}

}  // namespace

const base::Error& ErrHelp() {
  // Created on first use and never deleted, so the reference stays valid until the process ends.
  static const base::Error* e = new base::Error(base::Error::New("flag: help requested"));
  return *e;
}

base::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return base::Fail(syntaxError(s));
}

base::Result<int64_t> ParseInt(std::string_view in, bool decimalOnly) {
  std::string_view s = in;
  bool neg = false;
  // The sign has to go before basePrefix looks at the text: "-0o17" becomes "0o17", then "17" in
  // base 8, and ends as -15.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = decimalOnly ? 10 : basePrefix(s);
  // The negative range reaches one further than the positive one: 2^63 is accepted after a minus
  // sign, but 2^63 - 1 is the most without it.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  if (!scanDigits(s, base, limit, v, overflow)) return base::Fail(syntaxError(in));
  if (overflow) return base::Fail(rangeError(in));
  // A magnitude of 2^63 has no positive int64_t counterpart to negate, so the minimum is returned
  // directly.
  if (neg) return v == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

// Takes no sign: "-1" fails in scanDigits as a syntax error, not as out of range.
base::Result<uint64_t> ParseUint(std::string_view in) {
  std::string_view s = in;
  unsigned base = basePrefix(s);
  uint64_t v = 0;
  bool overflow = false;
  if (!scanDigits(s, base, std::numeric_limits<uint64_t>::max(), v, overflow))
    return base::Fail(syntaxError(in));
  if (overflow) return base::Fail(rangeError(in));
  return v;
}

// Owned through unique_ptr, so its address stays the same when flags_ grows; the list setters hold
// a raw pointer to their own Entry.
struct FlagSet::Entry {
  Flag info;
  bool isBool = false;
  std::function<base::Error(std::string_view)> set;
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
FlagSet::~FlagSet() = default;

FlagSet::Entry* FlagSet::add(std::unique_ptr<Entry> e) {
  // 'h' is refused because parseShort handles it before any lookup, so a flag registered under it
  // could never be reached.
  const bool clash = lookup(e->info.Name) ||
                     (e->info.Shorthand && (e->info.Shorthand == 'h' || lookupShort(e->info.Shorthand)));
  if (e->info.Name.empty() || clash) {
    std::fprintf(stderr, "flag %s redefined or invalid in %s\n", e->info.Name.c_str(), name_.c_str());
    std::abort();
  }
  flags_.push_back(std::move(e));
  return flags_.back().get();
}

FlagSet::Entry* FlagSet::lookup(std::string_view name) const {
  for (auto& e : flags_)
    if (e->info.Name == name) return e.get();
  return nullptr;
}

// Flags without a shorthand store 0, so c must not be 0 or the first such flag would match.
FlagSet::Entry* FlagSet::lookupShort(char c) const {
  for (auto& e : flags_)
    if (e->info.Shorthand == c) return e.get();
  return nullptr;
}

void FlagSet::Bool(bool* p, std::string name, char shorthand, bool def, std::string usage) {
  *p = def;
  auto e = std::make_unique<Entry>();
  e->info = {std::move(name), shorthand, Kind::Bool, std::move(usage)};
  e->isBool = true;
  // Parses into a local first, so a bad value leaves *p as it was. The other scalar setters do the
  // same.
  e->set = [p](std::string_view v) -> base::Error {
    auto b = ParseBool(v);
    if (!b) return b.error();
    *p = *b;
    return {};
  };
  add(std::move(e));
}

void FlagSet::String(std::string* p, std::string name, char shorthand, std::string def,
                     std::string usage) {
  *p = std::move(def);
  auto e = std::make_unique<Entry>();
  e->info = {std::move(name), shorthand, Kind::String, std::move(usage)};
  e->set = [p](std::string_view v) -> base::Error {
    *p = std::string(v);
    return {};
  };
  add(std::move(e));
}

void FlagSet::Int(int64_t* p, std::string name, char shorthand, int64_t def, std::string usage) {
  *p = def;
  auto e = std::make_unique<Entry>();
  e->info = {std::move(name), shorthand, Kind::Int, std::move(usage)};
  e->set = [p](std::string_view v) -> base::Error {
    auto n = ParseInt(v);
    if (!n) return n.error();
    *p = *n;
    return {};
  };
  add(std::move(e));
}

void FlagSet::Uint(uint64_t* p, std::string name, char shorthand, uint64_t def, std::string usage) {
  *p = def;
  auto e = std::make_unique<Entry>();
  e->info = {std::move(name), shorthand, Kind::Uint, std::move(usage)};
  e->set = [p](std::string_view v) -> base::Error {
    auto n = ParseUint(v);
    if (!n) return n.error();
    *p = *n;
    return {};
  };
  add(std::move(e));
}

void FlagSet::Duration(base::Duration* p, std::string name, char shorthand, base::Duration def,
                       std::string usage) {
  *p = def;
  auto e = std::make_unique<Entry>();
  e->info = {std::move(name), shorthand, Kind::Duration, std::move(usage)};
  e->set = [p](std::string_view v) -> base::Error {
    auto d = base::ParseDuration(v);
    if (!d) return d.error();
    *p = *d;
    return {};
  };
  add(std::move(e));
}

void FlagSet::StringList(std::vector<std::string>* p, std::string name, char shorthand,
                         std::vector<std::string> def, std::string usage) {
  *p = std::move(def);
  auto e = std::make_unique<Entry>();
  e->info = {std::move(name), shorthand, Kind::StringList, std::move(usage)};
  Entry* self = e.get();
  e->set = [p, self](std::string_view v) -> base::Error {
    // Changed is still false during the first use, since FlagSet::set raises it only after this
    // closure returns; that is when the default is dropped.
    if (!self->info.Changed) p->clear();
    for (auto part : splitComma(v)) p->emplace_back(part);
    return {};
  };
  add(std::move(e));
}

void FlagSet::IntList(std::vector<int64_t>* p, std::string name, char shorthand,
                      std::vector<int64_t> def, std::string usage) {
  *p = std::move(def);
  auto e = std::make_unique<Entry>();
  e->info = {std::move(name), shorthand, Kind::IntList, std::move(usage)};
  Entry* self = e.get();
  e->set = [p, self](std::string_view v) -> base::Error {
    // The whole value is parsed before the target is touched: "1,0x2" fails on its second element
    // and leaves *p without the 1.
    std::vector<int64_t> parsed;
    for (auto part : splitComma(v)) {
      auto n = ParseInt(part, /*decimalOnly=*/true);
      if (!n) return n.error();
      parsed.push_back(*n);
    }
    if (!self->info.Changed) p->clear();
    p->insert(p->end(), parsed.begin(), parsed.end());
    return {};
  };
  add(std::move(e));
}

base::Error FlagSet::set(Entry& e, std::string_view value) {
  if (base::Error err = e.set(value)) {
    std::string shown = e.info.Shorthand ? fmt::format("-{}, --{}", e.info.Shorthand, e.info.Name)
                                         : "--" + e.info.Name;
    return base::Wrapf(err, "invalid argument {} for {} flag: {}", base::Quote(value),
                       base::Quote(shown), err);
  }
  e.info.Changed = true;
  return {};
}

base::Error FlagSet::parseLong(std::string_view arg, std::span<const std::string> rest, size_t& i) {
  std::string_view body = arg.substr(2);
  size_t eq = body.find('=');
  // Only the first '=' separates, so a value may contain more of them. Without one, eq is npos and
  // the name is the whole body.
  std::string_view name = body.substr(0, eq);
  if (name.empty() || name[0] == '-' || name[0] == '=')
    return base::Errorf("bad flag syntax: {}", base::Escape(arg));
  Entry* e = lookup(name);
  if (!e) return base::Errorf("unknown flag: --{}", base::Escape(name));
  if (eq != std::string_view::npos) return set(*e, body.substr(eq + 1));
  // A boolean never takes the next argument; "--cpu false" sets cpu and leaves "false" as a
  // positional argument.
  if (e->isBool) return set(*e, "true");
  // Advancing i also moves Parse's loop, so the value isn't looked at again as an argument. It is
  // taken even if it starts with '-', which lets "-5" be a number.
  if (i + 1 < rest.size()) return set(*e, rest[++i]);
  return base::Errorf("flag needs an argument: --{}", base::Escape(name));
}

base::Error FlagSet::parseShort(std::string_view arg, std::span<const std::string> rest, size_t& i) {
  std::string_view group = arg.substr(1);
  for (size_t k = 0; k < group.size();) {
    char c = group[k];
    // Shorthands earlier in the group have already been applied: "-kh" sets k, then shows the
    // usage. After a flag that takes a value, as in "-nh", the h is part of that value.
    if (c == 'h') {
      if (usage_) usage_();
      return ErrHelp();
    }
    Entry* e = lookupShort(c);
    if (!e) {
      // c is a single byte, so the message decodes the full UTF-8 character at k; a negative
      // result is shown as U+FFFD.
      auto [r, n] = base::DecodeRune(group, k);
      (void)n;
      return base::Errorf("unknown shorthand flag: {} in -{}", base::QuoteRune(r < 0 ? 0xFFFD : static_cast<char32_t>(r)), base::Escape(group));
    }
    // Tested before isBool, so that "-k=false" works for booleans as well.
    if (k + 1 < group.size() && group[k + 1] == '=') return set(*e, group.substr(k + 2));
    if (e->isBool) {
      if (base::Error err = set(*e, "true")) return err;
      ++k;
      continue;
    }
    if (k + 1 < group.size()) return set(*e, group.substr(k + 1));
    if (i + 1 < rest.size()) return set(*e, rest[++i]);
    return base::Errorf("flag needs an argument: {} in -{}", base::QuoteRune(static_cast<uint8_t>(c)),
                        base::Escape(group));
  }
  return {};
}

base::Error FlagSet::Parse(std::span<const std::string> args) {
  // Only the positional arguments start afresh. Changed marks stay, so lists set by an earlier
  // Parse on the same set are appended to.
  args_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // An empty argument and a lone "-" are positional.
    if (a.size() < 2 || a[0] != '-') {
      args_.emplace_back(a);
      continue;
    }
    if (a == "--") {
      args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return {};
    }
    base::Error err = a[1] == '-' ? parseLong(a, args, i) : parseShort(a, args, i);
    if (err) return err;
  }
  return {};
}

bool FlagSet::Changed(std::string_view name) const {
  Entry* e = lookup(name);
  return e && e->info.Changed;
}

void FlagSet::MarkHidden(std::string_view name) {
  if (Entry* e = lookup(name)) e->info.Hidden = true;
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (auto& e : flags_) fn(e->info);
}

}  // namespace ostrel::cmd::flag
