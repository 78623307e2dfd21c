#include "sdk/kms/cmds/command.h"

#include <algorithm>
#include <array>

namespace ostrel::sdk::kms::cmds {

namespace {

constexpr std::array<CommandInfo, 31> kTable{{
    {kClusterAddNode, "CLUSTER:ADDNODE", true, true},
    {kClusterRemoveNode, "CLUSTER:REMOVENODE", true, true},
    {kClusterStatus, "CLUSTER:STATUS", false, true},
    {kClusterEdit, "CLUSTER:EDIT", true, true},
    {kClusterAddHSM, "CLUSTER:ADDHSM", true, true},
    {kClusterRemoveHSM, "CLUSTER:REMOVEHSM", true, true},
    {kEnclaveCreate, "ENCLAVE:CREATE", true, true},
    {kEnclaveDelete, "ENCLAVE:DELETE", true, true},
    {kEnclaveStatus, "ENCLAVE:STATUS", false, true},
    {kEnclaveList, "ENCLAVE:LIST", false, true},
    {kKeyCreate, "KEY:CREATE", true, false},
    {kKeyDelete, "KEY:DELETE", true, false},
    {kKeyImport, "KEY:IMPORT", true, false},
    {kKeyImportRing, "KEY:IMPORTRING", true, false},
    {kKeyStatus, "KEY:STATUS", false, false},
    {kKeyEncrypt, "KEY:ENCRYPT", false, false},
    {kKeyDecrypt, "KEY:DECRYPT", false, false},
    {kKeyGenerate, "KEY:GENERATE", false, false},
    {kKeyList, "KEY:LIST", false, false},
    {kKeyListVersions, "KEY:LISTVERSIONS", false, false},
    {kKeyMAC, "KEY:MAC", false, false},
    {kPolicyCreate, "POLICY:CREATE", true, false},
    {kPolicyDelete, "POLICY:DELETE", true, false},
    {kPolicyAssign, "POLICY:ASSIGN", true, false},
    {kPolicyGet, "POLICY:GET", false, false},
    {kPolicyStatus, "POLICY:STATUS", false, false},
    {kPolicyList, "POLICY:LIST", false, false},
    {kIdentityCreate, "IDENTITY:CREATE", true, false},
    {kIdentityDelete, "IDENTITY:DELETE", true, false},
    {kIdentityStatus, "IDENTITY:STATUS", false, false},
    {kIdentityList, "IDENTITY:LIST", false, false},
}};

constexpr uint16_t kMaxCode = [] {
  uint16_t m = 0;
  for (const CommandInfo& c : kTable) m = std::max(m, c.cmd.Code());
  return m;
}();

constexpr size_t kMaxNameLen = [] {
  size_t m = 0;
  for (const CommandInfo& c : kTable) m = std::max(m, c.name.size());
  return m;
}();

// Code to table row (-1: not a command).
constexpr auto kByCode = [] {
  std::array<int8_t, kMaxCode + 1> idx{};
  idx.fill(-1);
  for (size_t i = 0; i < kTable.size(); ++i) idx[kTable[i].cmd.Code()] = static_cast<int8_t>(i);
  return idx;
}();

// Table rows sorted by name.
constexpr auto kByName = [] {
  std::array<const CommandInfo*, kTable.size()> rows{};
  for (size_t i = 0; i < kTable.size(); ++i) rows[i] = &kTable[i];
  std::sort(rows.begin(), rows.end(),
            [](const CommandInfo* a, const CommandInfo* b) { return a->name < b->name; });
  return rows;
}();

constexpr const CommandInfo* find(Command c) {
  if (c.Code() > kMaxCode || kByCode[c.Code()] < 0) return nullptr;
  return &kTable[kByCode[c.Code()]];
}

static_assert(std::adjacent_find(kByName.begin(), kByName.end(),
                                 [](const CommandInfo* a, const CommandInfo* b) {
                                   return a->name == b->name;
                                 }) == kByName.end(),
              "command names are unique");

// Room for a name plus the longest single upper-case expansion.
struct NameBuf {
  std::array<char, kMaxNameLen + 3> data;
  size_t size = 0;
  void append(std::string_view s) {
    std::copy(s.begin(), s.end(), data.begin() + size);
    size += s.size();
  }
  std::string_view view() const { return {data.data(), size}; }
};

// Writes the full Unicode upper case of text to out, giving up (false) once
// the result can no longer be a command name. A name is ASCII, so only
// characters whose upper case is ASCII can be part of a match: ASCII itself
// and the few letters below. Every other non-ASCII sequence, valid UTF-8 or
// not, upper-cases to something non-ASCII.
bool upperName(std::string_view text, NameBuf& out) {
  struct Special {
    std::string_view utf8;
    std::string_view upper;
  };
  static constexpr Special kSpecial[] = {
      {"\xC3\x9F", "SS"},       // U+00DF sharp s
      {"\xC4\xB1", "I"},        // U+0131 dotless i
      {"\xC5\xBF", "S"},        // U+017F long s
      {"\xEF\xAC\x80", "FF"},   // U+FB00 ligature ff
      {"\xEF\xAC\x81", "FI"},   // U+FB01 ligature fi
      {"\xEF\xAC\x82", "FL"},   // U+FB02 ligature fl
      {"\xEF\xAC\x83", "FFI"},  // U+FB03 ligature ffi
      {"\xEF\xAC\x84", "FFL"},  // U+FB04 ligature ffl
      {"\xEF\xAC\x85", "ST"},   // U+FB05 ligature long s t
      {"\xEF\xAC\x86", "ST"},   // U+FB06 ligature st
  };
  size_t i = 0;
  while (i < text.size()) {
    if (out.size > kMaxNameLen) return false;
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.data[out.size++] = b >= 'a' && b <= 'z' ? static_cast<char>(b - ('a' - 'A')) : text[i];
      ++i;
      continue;
    }
    const Special* hit = nullptr;
    for (const Special& s : kSpecial) {
      if (text.substr(i).starts_with(s.utf8)) {
        hit = &s;
        break;
      }
    }
    if (!hit) return false;
    out.append(hit->upper);
    i += hit->utf8.size();
  }
  return out.size <= kMaxNameLen;
}

base::Error invalidCode(Command c) { return base::Errorf("kms: invalid cmd '{}'", c.Code()); }

}  // namespace

std::span<const CommandInfo> Commands() noexcept { return kTable; }

std::string Command::String() const {
  if (const CommandInfo* c = find(*this)) return std::string(c->name);
  return fmt::format("!INVALID:{}", code_);
}

base::Result<std::string> Command::MarshalText() const {
  if (const CommandInfo* c = find(*this)) return std::string(c->name);
  return base::Fail(invalidCode(*this));
}

base::Error Command::AppendText(std::string& buf) const {
  const CommandInfo* c = find(*this);
  if (!c) return invalidCode(*this);
  buf.append(c->name);
  return {};
}

base::Error Command::UnmarshalText(std::string_view text) {
  base::Result<Command> c = Parse(text);
  if (!c) return c.error();
  *this = *c;
  return {};
}

bool Command::IsWrite() const noexcept {
  const CommandInfo* c = find(*this);
  return c && c->write;
}

bool Command::IsCluster() const noexcept {
  const CommandInfo* c = find(*this);
  return c && c->cluster;
}

base::Result<Command> Parse(std::string_view text) {
  NameBuf buf;
  if (upperName(text, buf)) {
    std::string_view upper = buf.view();
    auto it = std::lower_bound(
        kByName.begin(), kByName.end(), upper,
        [](const CommandInfo* row, std::string_view name) { return row->name < name; });
    if (it != kByName.end() && (*it)->name == upper) return (*it)->cmd;
  }
  return base::Fail(base::Errorf("kms: invalid cmd '{}'", text));
}

}  // namespace ostrel::sdk::kms::cmds
