// The logs command's parsers and the lines it prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "sdk/kms/log_record.h"

namespace ostrel::cmd {

// The source-path prefix of this program's own code; frames under it are
// printed plain, all others dimmed.
inline constexpr std::string_view kOwnSourcePrefix = OSTREL_SOURCE_PREFIX;

// --level: debug, info, warn, error (any case) or a decimal number.
base::Result<int64_t> parseLevel(std::string_view text);
// A level number as the attach message shows it: INFO+2, DEBUG-2, ERROR+4.
std::string levelName(int64_t level);
// --since against the given now; a failure is "invalid '--since %s'".
base::Result<base::Time> parseSince(std::string_view text, base::Time now);
// --trace: a level name, NEVER, ALWAYS (any case) or a 32-bit number.
base::Result<int64_t> parseTraceLevel(std::string_view text);

// One record as text: its line and, unless short, one line per frame.
std::string recordText(const sdk::kms::LogRecord& rec, bool shortForm);

}  // namespace ostrel::cmd
