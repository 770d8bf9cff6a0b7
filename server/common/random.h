// The platform's cryptographically secure random source.
#pragma once

#include <cstddef>

namespace kovira {

// Fills `out` with `size` secure random bytes. The source is taken never to fail.
void secureRandom(void* out, std::size_t size);

}  // namespace kovira
