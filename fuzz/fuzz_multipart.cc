// Fuzzes the multipart reader: whatever the body, it never crashes, and the
// parts (headers, names, contents) and the final error are the same whether
// the body arrives in one read or split into reads of arbitrary sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/multipart.h"

namespace {

class SplitReader : public kovira::Reader {
 public:
  SplitReader(std::string_view data, std::vector<std::size_t> sizes) : data_(data), sizes_(std::move(sizes)) {}
  kovira::Result<std::size_t> read(char* out, std::size_t size) override {
    std::size_t want = sizes_.empty() ? size : sizes_[turn_++ % sizes_.size()];
    std::size_t n = std::min({size, want, data_.size() - pos_});
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  std::vector<std::size_t> sizes_;
  std::size_t pos_ = 0, turn_ = 0;
};

// Every part as text, and the error that ended the reading.
std::string parse(std::string_view body, const std::string& boundary, std::vector<std::size_t> sizes,
                  std::size_t readSize) {
  SplitReader source(body, std::move(sizes));
  kovira::http::MultipartReader reader(source, boundary);
  std::string out;
  std::vector<char> buffer(readSize);
  for (int parts = 0; parts < 2000; ++parts) {
    auto more = reader.nextPart();
    if (!more) return out + "error: " + more.error().message;
    if (!*more) return out + "end";
    out += "part name=" + reader.formName() + " file=" + reader.fileName() + "\n";
    for (const auto& [k, v] : reader.headers().fields()) out += k + ": " + v + "\n";
    for (;;) {
      auto n = reader.read(buffer.data(), buffer.size());
      if (!n) return out + "error: " + n.error().message;
      if (*n == 0) break;
      out.append(buffer.data(), *n);
    }
    out += "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: boundary length; then the boundary; one byte seeds the read sizes; the rest is the body.
  const std::size_t boundaryLength = data[0] % 12;
  if (size < 2 + boundaryLength) return 0;
  const std::string boundary(reinterpret_cast<const char*>(data + 1), boundaryLength);
  const unsigned seed = data[1 + boundaryLength];
  const std::string_view body(reinterpret_cast<const char*>(data + 2 + boundaryLength), size - 2 - boundaryLength);

  const std::string whole = parse(body, boundary, {}, 1 << 16);
  std::vector<std::size_t> sizes;
  for (unsigned i = 0, x = seed * 2654435761u + 1; i < 7; ++i, x = x * 1103515245u + 12345u)
    sizes.push_back(1 + (x >> 16) % 9);
  if (parse(body, boundary, sizes, 1 + seed % 13) != whole) std::abort();
  if (parse(body, boundary, {1}, 1) != whole) std::abort();
  return 0;
}
