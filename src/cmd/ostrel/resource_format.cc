/*
 * Turns responses from the cluster, HSM entries and policies into the text that the resource
 * commands print, and reads policy files and tag arguments into the types the client uses. The
 * report functions return finished strings and leave the output to the caller, which can pass them
 * to the small writer at the top. Policies run both ways through the same rule types: files are
 * parsed into allow and deny rules, and these are rendered back as JSON. Lists are built from a
 * header and rows whose cell widths must agree, with one current time handed to each row. No state
 * is kept between calls.
 */
#include "cmd/ostrel/resource_format.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/escape.h"
#include "cmd/ostrel/cli.h"
#include "mem/size.h"
#include "sdk/kms/key_type.h"
#include "sdk/kms/privilege.h"

namespace ostrel::cmd {

namespace kms = sdk::kms;

// Empty text never reaches the writer, so it succeeds even where a write would fail.
base::Error writeText(base::Writer& w, std::string_view text) {
  if (text.empty()) return {};
  return w.Write(base::AsBytes(text));
}

namespace {

std::string duration(base::Duration d) { return base::FormatDuration(d); }

// The cast cuts towards zero and does not round: in whole seconds, 1.9 s is shown as 1 s.
template <class D>
std::string truncated(base::Duration d) {
  return duration(std::chrono::duration_cast<D>(d));
}

// Counts runes, not bytes, so that a name with multi-byte characters does not widen its column. An
// empty collection gives 0.
size_t longest(const auto& names) {
  size_t w = 0;
  for (const auto& n : names) w = std::max(w, base::RuneCount(n));
  return w;
}

// OK marks agreement among the nodes: either none has the entry or all have it. For 3 of 3 the
// cell is "[3/3]", padded to 7, then a space and OK, which makes 10 visible characters. For 1 of 3
// it is just "[1/3]".
std::string countCell(size_t n, size_t total) {
  std::string cell = fmt::format("[{}/{}]", n, total);
  if (n == 0 || n == total) cell = base::PadRight(cell, 7) + " " + Green("OK");
  return cell;
}

bool holds(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The tm fields count years from 1900 and months from 0, so a tm_year of 125 and a tm_mon of 0
// become 2025-01.
std::string dateText(const std::tm& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

// Uses the time zone of the process and whole seconds; fractions are dropped.
std::tm localTm(base::Time t) {
  std::time_t s = static_cast<std::time_t>(t.UnixSeconds());
  std::tm tm{};
  ::localtime_r(&s, &tm);
  return tm;
}

// A label and its value as one line.
std::string line(std::string_view label, std::string_view value) {
  std::string out(label);
  out += ' ';
  out += value;
  out += '\n';
  return out;
}

// The member of a JSON object whose name equals key without regard to case.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  // The first match in the object's order wins. Names are sorted by byte value, so if both "Allow"
  // and "allow" are present, "Allow" is the one returned. The pointer refers into obj and is valid
  // only as long as obj is.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& name = it.key();
    if (name.size() == key.size() &&
        std::equal(name.begin(), name.end(), key.begin(), [](char a, char b) {
          // The cast is required: tolower is undefined for negative values, which a plain char can
          // hold for non-ASCII bytes.
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return &*it;
  }
  return nullptr;
}

// Reads the allow or deny object of a policy. A null section counts as an empty one; any other
// non-object is an error. The first bad command or rule set ends the parse, and no partial rules
// are returned.
base::Result<Rules> readSection(const nlohmann::json& section, std::string_view name) {
  Rules rules;
  if (section.is_null()) return rules;
  if (!section.is_object())
    return base::Fail(base::Errorf("\"{}\" must be a JSON object", name));
  for (auto it = section.begin(); it != section.end(); ++it) {
    // Commands are looked up in upper case, so "key:encrypt" and "KEY:ENCRYPT" are the same. The
    // error below quotes the name as it was written.
    std::string upper = it.key();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto cmd = kms::cmds::Parse(upper);
    if (!cmd) return base::Fail(base::Errorf("kms: invalid cmd '{}'", it.key()));
    kms::RuleSet set;
    // The value is turned back into text because the rule set has its own parser, which decides
    // what forms a value may take.
    if (base::Error err = set.UnmarshalJSON(it.value().dump())) return base::Fail(err);
    // If a command occurs twice in different case, the later one replaces the earlier; the two are
    // not merged.
    rules[*cmd] = std::move(set);
  }
  return rules;
}

base::Result<nlohmann::json> sectionJSON(const Rules& rules) {
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [cmd, set] : rules) {
    auto name = cmd.MarshalText();
    if (!name) return base::Fail(name.error());
    // The rule set is parsed again so that it is nested as JSON and not as a quoted string.
    // Exceptions are switched off, so bad text shows up as a discarded value.
    auto parsed = nlohmann::json::parse(set.MarshalJSON(), nullptr, false);
    if (parsed.is_discarded()) return base::Fail(base::Errorf("invalid rule set of {}", *name));
    obj[*name] = std::move(parsed);
  }
  return obj;
}

// Fixed English names, so that lists look the same under any locale.
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string statusReport(const kms::ClusterStatusResponse& status, base::Duration elapsed) {
  std::string out;
  for (const auto& [id, n] : status.NodesUp) {
    out += Green("●") + " " + Blue(fmt::format(" Node {}", n.ID)) + " at " + Blue(n.Host) + "\n";
    out += line("   Version    ", n.Version);
    out += line("   Uptime     ", truncated<std::chrono::seconds>(n.UpTime));
    out += line("   HSMs       ", std::to_string(n.HSMs.size()));
    out += line("   Commit     ", std::to_string(n.Commit));
    out += line("   State      ", n.Role);
    // A negative leader ID means that the node knows of no leader.
    out += line("   Leader     ", n.LeaderID < 0 ? "none" : fmt::format("Node {}", n.LeaderID));
    out += line("   Heartbeat  ", truncated<std::chrono::milliseconds>(n.LastHeartbeat) + " ago");
    out += "   System\n";
    out += line("      OS      ", n.OS);
    out += line("      CPUs    ", fmt::format("{} {}", n.CPUs, n.CPUArch));
    // Heap and stack in use are added up; this is the node's own memory, not that of the machine.
    out += line("      Memory  ",
                mem::FormatSize(static_cast<mem::Size>(n.HeapMemInUse + n.StackMemInUse), 'B', 2));
    out += "\n";
  }
  // Only an ID and an address are available for nodes that are down, so they get one line each,
  // set off by a blank line if there are any.
  for (const auto& [id, addr] : status.NodesDown) out += Red(fmt::format("● Node {} at {}", id, addr)) + "\n";
  if (!status.NodesDown.empty()) out += "\n";
  // The summary counts both groups: with 2 nodes up and 1 down it fetched 3 and reports 2/3 up and
  // 1/3 down.
  const size_t up = status.NodesUp.size(), down = status.NodesDown.size(), total = up + down;
  out += fmt::format("Fetched status information for {} nodes in {}\n", total,
                     truncated<std::chrono::milliseconds>(elapsed));
  if (down > 0) {
    out += fmt::format("Currently, {}/{} nodes are up and {}/{} nodes are down or not reachable\n",
                       up, total, down, total);
  } else {
    out += fmt::format("All [{}/{}] nodes are up ✔\n", up, up);
  }
  return out;
}

std::string hsmTable(const kms::ClusterStatusResponse& status) {
  // Collects the names from both lists of every node that is up. The set removes duplicates and
  // sorts the rows, and an entry that is only configured or only sealed still gets a row.
  std::set<std::string> names;
  for (const auto& [_, n] : status.NodesUp) {
    names.insert(n.HSMs.begin(), n.HSMs.end());
    names.insert(n.ConfiguredHSMs.begin(), n.ConfiguredHSMs.end());
  }
  if (names.empty()) return "No HSMs found\n";
  const size_t w = longest(names);
  // Nodes that are down count towards the total but contribute no entries. With one of three nodes
  // down, an entry present on both others shows [2/3] and no OK.
  const size_t total = status.NodesUp.size() + status.NodesDown.size();
  std::string out = Underline(base::PadRight("HSM", w)) + " " + Underline("Configured") + " " +
                    Underline("Sealed Key") + "\n";
  for (const std::string& name : names) {
    size_t configured = 0, sealed = 0;
    for (const auto& [_, n] : status.NodesUp) {
      configured += holds(n.ConfiguredHSMs, name);
      sealed += holds(n.HSMs, name);
    }
    // The width of 10 is that of the heading "Configured". A cell with OK already fills it, so the
    // padding is for cells without one.
    out += base::PadRight(name, w) + " " + base::PadRight(countCell(configured, total), 10) + " " +
           countCell(sealed, total) + "\n";
  }
  return out;
}

// Shows the SHA-256 digest of each sealed key instead of the key bytes, so that entries can be
// compared without printing them. Rows follow the map's order by name.
std::string sealedKeyTable(const std::map<std::string, std::vector<uint8_t>>& entries) {
  if (entries.empty()) return "No HSMs found\n";
  std::vector<std::string> names;
  for (const auto& [name, _] : entries) names.push_back(name);
  const size_t w = longest(names);
  std::string out =
      Underline(base::PadRight("HSM", w)) + " " + Underline(base::PadRight("SHA256", 64)) + "\n";
  for (const auto& [name, sealed] : entries) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(sealed.data(), sealed.size(), sum, &n, EVP_sha256(), nullptr);
    std::string hex;
    // Two digits per byte keep leading zeros: 10 becomes "0a". The 32 bytes of the digest thus
    // fill the 64 characters of the heading.
    for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", sum[i]);
    out += base::PadRight(name, w) + " " + hex + "\n";
  }
  return out;
}

// Accepts "allow" and "deny" in any case. A missing section leaves its rules empty, and other
// members of the document are ignored.
base::Result<policyFile> parsePolicyFile(std::string_view data) {
  auto doc = nlohmann::json::parse(data, nullptr, false);
  if (doc.is_discarded()) return base::Fail(base::Errorf("policy is not valid JSON"));
  if (!doc.is_object()) return base::Fail(base::Errorf("policy must be a JSON object"));
  policyFile p;
  if (const auto* allow = member(doc, "allow")) {
    auto rules = readSection(*allow, "allow");
    if (!rules) return base::Fail(rules.error());
    p.Allow = std::move(*rules);
  }
  if (const auto* deny = member(doc, "deny")) {
    auto rules = readSection(*deny, "deny");
    if (!rules) return base::Fail(rules.error());
    p.Deny = std::move(*rules);
  }
  return p;
}

// Empty sections are left out, so a policy without rules is rendered as "{}". The text has no
// final line break; callers add it.
base::Result<std::string> policyJSON(const Rules& allow, const Rules& deny) {
  nlohmann::json doc = nlohmann::json::object();
  if (!allow.empty()) {
    auto s = sectionJSON(allow);
    if (!s) return base::Fail(s.error());
    doc["allow"] = std::move(*s);
  }
  if (!deny.empty()) {
    auto s = sectionJSON(deny);
    if (!s) return base::Fail(s.error());
    doc["deny"] = std::move(*s);
  }
  return doc.dump(4);
}

// Expects tags that are already separated from each other. Only the first colon splits, so "a:b:c"
// gives the name "a" and the value "b:c". "env:" is accepted with an empty value, and a repeated
// name keeps its last value.
base::Result<std::map<std::string, std::string>> parseTags(std::span<const std::string> texts) {
  std::map<std::string, std::string> tags;
  for (const std::string& t : texts) {
    const size_t colon = t.find(':');
    if (colon == std::string::npos)
      return base::Fail(base::Errorf("invalid tag {}: missing tag value", base::Escape(t)));
    tags[t.substr(0, colon)] = t.substr(colon + 1);
  }
  return tags;
}

// The result contains the key in plain text twice, once on its own and once in the suggested
// command, so it must go nowhere but to the user. The command tests find the identity by the
// sentence before it and the exact spacing that follows.
std::string apiKeyReport(std::string_view key, std::string_view identity) {
  std::string out = "\nYour API key:\n\n   " + Bold(key) +
                    "\n\n"
                    "This is the only time it is shown. Keep it secret and secure!\n\n"
                    "Your API key's identity:\n\n   " +
                    Bold(identity) +
                    "\n\n"
                    "The identity is not a secret and can be shared securely.\n"
                    "Peers need your identity in order to verify your API key.\n\n"
                    "This identity can be re-computed again via:\n\n";
  out += fmt::format("  $ ostrel identity {}\n", key);
  out += "\nAdded identity to server successfully.\n";
  return out;
}

std::string localDate(base::Time t) { return dateText(localTm(t)); }

// States its zone because it differs from localDate, which prints the same format in the local
// zone without a suffix.
std::string zonedDate(base::Time t) {
  std::time_t s = static_cast<std::time_t>(t.UnixSeconds());
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  return dateText(tm) + " UTC";
}

// The rules are rendered first, so a failure returns no half-finished block. With json set, only
// the rules are returned, without name, date or owner, and last has no effect.
base::Result<std::string> policyBlock(const kms::PolicyResponse& p, bool json, bool last) {
  auto text = policyJSON(p.Allow, p.Deny);
  if (!text) return base::Fail(text.error());
  if (json) return *text + "\n";
  std::string out = Blue("Name    ") + " " + Blue(p.Name) + "\n";
  out += line(Dim("Date    "), localDate(p.CreatedAt));
  out += line(Dim("Owner   "), p.CreatedBy.String());
  out += *text + "\n";
  if (!last) out += "\n";
  return out;
}

// Lines for a policy, date, owner, sub-accounts or tags appear only when the response has them. Of
// the sub-accounts only the number is shown.
std::string identityBlock(const kms::IdentityResponse& id, bool last) {
  std::string out = Blue("Identity     " + id.Identity.String()) + "\n";
  std::string privilege = kms::String(id.Privilege);
  if (id.IsServiceAccount) privilege += " [service account]";
  out += line(Dim("Privilege   "), privilege);
  if (!id.Policy.empty()) out += line(Dim("Policy      "), id.Policy);
  if (!id.CreatedAt.IsZero()) out += line(Dim("Date        "), localDate(id.CreatedAt));
  if (!id.CreatedBy.IsZero()) out += line(Dim("Owner       "), id.CreatedBy.String());
  if (!id.ServiceAccounts.empty())
    out += line(Dim("SubAccounts "), std::to_string(id.ServiceAccounts.size()));
  if (!id.Tags.empty()) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : id.Tags) keys.push_back(k);
    const size_t w = longest(keys);
    bool first = true;
    for (const auto& [k, v] : id.Tags) {
      // Only the first tag carries the label; the others start with 12 spaces, the visible width
      // of the label. Names are padded to the longest, which lines up the colons.
      out += (first ? Dim("Tags        ") : std::string(12, ' ')) + " " + base::PadRight(k, w) +
             " : " + v + "\n";
      first = false;
    }
  }
  if (!last) out += "\n";
  return out;
}

// Ends without a blank line and takes no flag for the last block, so a caller printing several has
// to separate them itself. The same holds for the key and policy status blocks below.
std::string enclaveStatusBlock(const kms::EnclaveStatusResponse& e) {
  return Blue("Name   ") + " " + Blue(e.Name) + "\n" + line(Dim("Date   "), zonedDate(e.CreatedAt)) +
         line(Dim("Owner  "), e.CreatedBy.String());
}

std::string keyStatusBlock(const kms::KeyStatusResponse& k) {
  return Blue("Name    ") + " " + Blue(k.Name) + "\n" +
         line(Dim("Version "), std::to_string(k.Version)) + line(Dim("Type    "), kms::String(k.Type)) +
         line(Dim("Date    "), localDate(k.CreatedAt)) + line(Dim("Owner   "), k.CreatedBy.String());
}

std::string policyStatusBlock(const kms::PolicyStatusResponse& p) {
  return Blue("Name   ") + " " + Blue(p.Name) + "\n" + line(Dim("Date   "), localDate(p.CreatedAt)) +
         line(Dim("Owner  "), p.CreatedBy.String());
}

// Meant to be taken once per list and passed to every row, so that all rows are judged against the
// same year.
std::tm localNow() { return localTm(base::Time::Now()); }

// Shows the year for entries from an earlier calendar year and the time otherwise: "31 Dec 2024 "
// or "05 Jan 13:07". The space after the year keeps both at 12 characters, the width of "Date
// Created". The calendar year decides, not the age, so yesterday's entry shows its year on 1
// January.
std::string listDate(base::Time t, const std::tm& now) {
  const std::tm tm = localTm(t);
  // The clamp keeps the index inside the table whatever the month field holds.
  const std::string_view month = kMonths[std::clamp(tm.tm_mon, 0, 11)];
  if (tm.tm_year < now.tm_year)
    return fmt::format("{:02} {} {:04} ", tm.tm_mday, month, tm.tm_year + 1900);
  return fmt::format("{:02} {} {:02}:{:02}", tm.tm_mday, month, tm.tm_hour, tm.tm_min);
}

std::string enclaveListHeader() { return Underline("Date Created") + " " + Underline("Name") + "\n"; }
std::string enclaveListRow(const kms::EnclaveStatusResponse& e, const std::tm& now) {
  return listDate(e.CreatedAt, now) + " " + Blue(e.Name) + "\n";
}

std::string keyListHeader() {
  return Underline("Type    ") + " " + Underline("Date Created") + " " + Underline("Name") + "\n";
}
std::string keyListRow(const kms::KeyStatusResponse& k, const std::tm& now) {
  // The width of 8 matches the padded "Type" heading and just fits "ChaCha20".
  return base::PadRight(kms::String(k.Type), 8) + " " + listDate(k.CreatedAt, now) + " " +
         Blue(k.Name) + "\n";
}

// Policy rows have the same two cells as enclave rows, so a change to that header must suit both.
std::string policyListHeader() { return enclaveListHeader(); }
std::string policyListRow(const kms::PolicyStatusResponse& p, const std::tm& now) {
  return listDate(p.CreatedAt, now) + " " + Blue(p.Name) + "\n";
}

std::string identityListHeader() {
  return Underline("Privilege") + " " + Underline("Date Created") + " " + Underline("Identity") +
         "\n";
}
std::string identityListRow(const kms::IdentityResponse& id, const std::tm& now) {
  // The width of 9 is the length of the heading "Privilege".
  return base::PadRight(kms::String(id.Privilege), 9) + " " + listDate(id.CreatedAt, now) + " " +
         Blue(id.Identity.String()) + "\n";
}

}  // namespace ostrel::cmd
