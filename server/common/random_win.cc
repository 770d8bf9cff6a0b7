/*
 * Fills the buffer from the system's preferred generator in one call and aborts on any nonzero
 * status.
 */
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "common/random.h"

namespace kovira {

void secureRandom(void* out, std::size_t size) {
  if (BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(size),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    std::abort();
}

}  // namespace kovira
