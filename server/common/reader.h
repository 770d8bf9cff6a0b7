// A pull-style byte source: request bodies, uploaded parts, opened files.
#pragma once

#include <cstddef>

#include "common/result.h"

namespace kovira {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `size` bytes into `out`. Returns the count read; 0 means the end of the stream.
  virtual Result<std::size_t> read(char* out, std::size_t size) = 0;
};

}  // namespace kovira
