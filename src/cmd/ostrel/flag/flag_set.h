// The flag set of one command: long flags ("--name", "--name=value",
// "--name value") and one-letter shorthands ("-n5", "-n=5", "-n 5", groups of
// booleans "-kq"), mixed freely with positional arguments; "--" ends the flags.
// "-h" is never registered: it calls the usage function and Parse returns
// ErrHelp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gofmt.h"

namespace ostrel::cmd::flag {

// What Parse returns after "-h" ran the usage function.
const base::Error& ErrHelp();

enum class Kind { Bool, String, Int, Uint, Duration, StringList, IntList };

// One registered flag, as VisitAll shows it.
struct Flag {
  std::string Name;       // the long name, without "--"
  char Shorthand = 0;     // 0 for none
  Kind Type = Kind::Bool;
  std::string Usage;      // empty for none
  bool Changed = false;   // set by the command line
  bool Hidden = false;    // accepted but left out of the documentation
};

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }

  // Each registration stores its default in *p at once; p must outlive Parse.
  // shorthand 0 means none. A name or shorthand given twice, or "h" as a
  // shorthand, is a programming error and aborts.
  void Bool(bool* p, std::string name, char shorthand, bool def, std::string usage);
  void String(std::string* p, std::string name, char shorthand, std::string def,
              std::string usage);
  void Int(int64_t* p, std::string name, char shorthand, int64_t def, std::string usage);
  void Uint(uint64_t* p, std::string name, char shorthand, uint64_t def, std::string usage);
  void Duration(base::Duration* p, std::string name, char shorthand, base::Duration def,
                std::string usage);
  // Comma-separated elements; the first use replaces the default, later uses
  // append.
  void StringList(std::vector<std::string>* p, std::string name, char shorthand,
                  std::vector<std::string> def, std::string usage);
  void IntList(std::vector<int64_t>* p, std::string name, char shorthand,
               std::vector<int64_t> def, std::string usage);

  // Called for "-h"; the default writes nothing.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Parses args (without the command word). Flags already set keep what they
  // were set to when a later argument fails.
  base::Error Parse(std::span<const std::string> args);
  base::Error Parse(std::initializer_list<std::string> args) {
    std::vector<std::string> v(args);
    return Parse(std::span<const std::string>(v));
  }

  // The positional arguments, in order.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the command line set the flag.
  bool Changed(std::string_view name) const;
  // Keeps a registered flag out of the documentation; it still parses.
  void MarkHidden(std::string_view name);
  // Every flag in registration order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

 private:
  struct Entry;
  Entry* add(std::unique_ptr<Entry> e);
  Entry* lookup(std::string_view name) const;
  Entry* lookupShort(char c) const;
  base::Error set(Entry& e, std::string_view value);
  base::Error parseLong(std::string_view arg, std::span<const std::string> rest, size_t& i);
  base::Error parseShort(std::string_view arg, std::span<const std::string> rest, size_t& i);

  std::string name_;
  std::vector<std::unique_ptr<Entry>> flags_;
  std::vector<std::string> args_;
  std::function<void()> usage_;
};

// Parses a boolean flag value: 1 t T TRUE true True, 0 f F FALSE false False.
base::Result<bool> ParseBool(std::string_view s);
// Parses a signed integer with an optional sign and base prefix (0x, 0o, 0b,
// or a leading 0 for octal).
base::Result<int64_t> ParseInt(std::string_view s, bool decimalOnly = false);
base::Result<uint64_t> ParseUint(std::string_view s);

}  // namespace ostrel::cmd::flag
