// Facts about the processor.
#pragma once

namespace ostrel::internal::sys {

// Whether the processor has the AES round instructions and carry-less
// multiplication, which make AES-GCM fast.
bool SupportsAES();

}  // namespace ostrel::internal::sys
