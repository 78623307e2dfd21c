// The server's logging facility: levels, records, the default logger with its
// ring of recent records, and the terminal, JSON and binary stream handlers.
#pragma once

#include "internal/log/handler.h"
#include "internal/log/json_handler.h"
#include "internal/log/level.h"
#include "internal/log/log_writer.h"
#include "internal/log/logger.h"
#include "internal/log/proto_handler.h"
#include "internal/log/record.h"
#include "internal/log/term_handler.h"
