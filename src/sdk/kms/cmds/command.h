// Command identifiers: the 16-bit code of every API operation and its name
// ("GROUP:VERB"). Commands are plain values; the command table is read-only,
// so everything here may be used from any number of threads at once.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace ostrel::sdk::kms::cmds {

class Command {
 public:
  constexpr Command() noexcept = default;
  constexpr explicit Command(uint16_t code) noexcept : code_(code) {}

  constexpr uint16_t Code() const noexcept { return code_; }

  // The name; "!INVALID:" and the number for a code that is not a command.
  std::string String() const;

  // The name, or "kms: invalid cmd '<number>'" for a code that is not a command.
  base::Result<std::string> MarshalText() const;
  // Appends the name to buf; on error buf is unchanged.
  base::Error AppendText(std::string& buf) const;
  // Parse of text; on error the command is unchanged.
  base::Error UnmarshalText(std::string_view text);

  // Whether the command changes the replicated state.
  bool IsWrite() const noexcept;
  // Whether the command is sent without an enclave name.
  bool IsCluster() const noexcept;

  friend constexpr bool operator==(Command, Command) noexcept = default;
  friend constexpr auto operator<=>(Command, Command) noexcept = default;

 private:
  uint16_t code_ = 0;
};

// The command whose name equals text after Unicode upper-casing, so
// "key:encrypt" gives 205. Otherwise "kms: invalid cmd '<text as given>'".
base::Result<Command> Parse(std::string_view text);

// One row of the command table.
struct CommandInfo {
  Command cmd;
  std::string_view name;
  bool write;
  bool cluster;
};

// The command table in its declared order: 31 commands.
std::span<const CommandInfo> Commands() noexcept;

inline constexpr Command kClusterAddNode{1};
inline constexpr Command kClusterRemoveNode{2};
inline constexpr Command kClusterStatus{3};
inline constexpr Command kClusterEdit{4};
inline constexpr Command kClusterAddHSM{5};
inline constexpr Command kClusterRemoveHSM{6};
inline constexpr Command kEnclaveCreate{101};
inline constexpr Command kEnclaveDelete{102};
inline constexpr Command kEnclaveStatus{103};
inline constexpr Command kEnclaveList{104};
inline constexpr Command kKeyCreate{201};
inline constexpr Command kKeyDelete{202};
inline constexpr Command kKeyImport{203};
inline constexpr Command kKeyImportRing{211};
inline constexpr Command kKeyStatus{204};
inline constexpr Command kKeyEncrypt{205};
inline constexpr Command kKeyDecrypt{206};
inline constexpr Command kKeyGenerate{207};
inline constexpr Command kKeyList{208};
inline constexpr Command kKeyListVersions{209};
inline constexpr Command kKeyMAC{210};
inline constexpr Command kPolicyCreate{301};
inline constexpr Command kPolicyDelete{302};
inline constexpr Command kPolicyAssign{303};
inline constexpr Command kPolicyGet{304};
inline constexpr Command kPolicyStatus{305};
inline constexpr Command kPolicyList{306};
inline constexpr Command kIdentityCreate{401};
inline constexpr Command kIdentityDelete{402};
inline constexpr Command kIdentityStatus{403};
inline constexpr Command kIdentityList{404};

}  // namespace ostrel::sdk::kms::cmds

template <>
struct fmt::formatter<ostrel::sdk::kms::cmds::Command> : fmt::formatter<std::string_view> {
  auto format(ostrel::sdk::kms::cmds::Command c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.String(), ctx);
  }
};
