// The page store's public interface.
#pragma once

#include "lodestack/bucket.h"
#include "lodestack/cursor.h"
#include "lodestack/db.h"
#include "lodestack/errors.h"
#include "lodestack/options.h"
#include "lodestack/tx.h"
