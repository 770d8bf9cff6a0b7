// Whole-file reading and writing on top of File.
#include <string>

#include "files/files.h"

namespace kovira::files {

// Moves a file's whole content between disk and one string, passing open errors on as they are and
// putting the path into read and write errors.
Result<std::string> readAll(const std::string& path) {
  auto file = File::openRead(path);
  if (!file) return file.error();
  std::string bytes;
  // Only a hint that saves regrowth: the loop below reads until a zero count, whatever size was
  // reported.
  if (auto info = file->info(); info && info->regular) bytes.reserve(static_cast<std::size_t>(info->size));
  char buffer[65536];
  for (;;) {
    auto n = file->read(buffer, sizeof buffer);
    if (!n) return systemFailure(n.error().code, "read " + path + ": ");
    if (*n == 0) break;
    bytes.append(buffer, *n);
  }
  return bytes;
}

Result<void> writeAll(const std::string& path, std::string_view bytes, unsigned mode) {
  auto file = File::create(path, mode, false, true);
  if (!file) return file.error();
  auto written = file->writeAll(bytes);
  if (!written) return systemFailure(written.error().code, "write " + path + ": ");
  return {};
}

}  // namespace kovira::files
