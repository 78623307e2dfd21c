/*
 * Ends the process on a broken invariant, or hands the message to an installed handler first, and
 * reads the switch for optional checks.
 */
#include "lodestack/internal/common/verify.h"

#include <atomic>
#include <cctype>
#include <cstdlib>

#include "base/panic.h"

namespace ostrel::lodestack::internal::common {

namespace {
std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative char values, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::atomic<PanicHandler> panicHandler{nullptr};
}  // namespace

void SetPanicHandler(PanicHandler handler) { panicHandler.store(handler); }

void Panic(std::string_view message) {
  // One load serves both the null test and the call.
  if (PanicHandler h = panicHandler.load()) h(message);
  base::Panic(message);
}

bool IsVerificationEnabled(std::string_view kind) {
  const char* v = std::getenv("LODESTACK_VERIFY");
  if (v == nullptr) return false;
  std::string mode = Lower(v);
  return mode == "all" || mode == Lower(kind);
}

}  // namespace ostrel::lodestack::internal::common
