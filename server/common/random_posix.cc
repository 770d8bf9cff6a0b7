#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "common/random.h"

namespace kovira {

void secureRandom(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = ::getrandom(bytes, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no secure randomness: nothing sensible can go on
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace kovira
