/*
 * Builds the EOF error on first use and returns that same object afterwards.
 */
#include "sdk/kms/eof.h"

namespace ostrel::sdk::kms {

const base::Error& ErrEOF() {
  static const base::Error e = base::Error::New("EOF");
  return e;
}

}  // namespace ostrel::sdk::kms
