// An output stream that turns each write into one log record.
#pragma once

#include <memory>

#include "base/io.h"
#include "internal/log/handler.h"

namespace ostrel::internal::log {

// Each buffer written becomes one record at level's current value, without
// one trailing newline, with the frames of the code that wrote it, handed to
// h when h wants that level. A write reports the handler's error. Thread-safe.
std::shared_ptr<base::Writer> NewLogWriter(std::shared_ptr<Handler> h, LevelSource level);

}  // namespace ostrel::internal::log
