// A ResponseWriter that records the answer in memory, for testing handlers
// without a socket.
#pragma once

#include <algorithm>
#include <string>

#include "files/files.h"
#include "http/http.h"

namespace kovira::testing {

class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) {
      status_ = status;
      sent_ = headers_;
    }
  }
  bool write(std::string_view data) override {
    writeHeader(200);
    body += data;
    return true;
  }
  bool writeFile(files::File& file, std::uint64_t offset, std::uint64_t length) override {
    writeHeader(200);
    std::string chunk(static_cast<std::size_t>(length), '\0');
    auto n = file.readAt(chunk.data(), chunk.size(), offset);
    if (!n) return false;
    chunk.resize(*n);
    body += chunk;
    return true;
  }
  bool headerSent() const override { return status_ != 0; }
  int status() const override { return status_; }

  // Headers as they were when the status was sent (or as they stand now if not yet sent).
  const http::Headers& sentHeaders() const { return status_ ? sent_ : headers_; }
  std::string headerValue(std::string_view name) const { return std::string(sentHeaders().get(name)); }

  std::string body;

 private:
  http::Headers headers_, sent_;
  int status_ = 0;
};

// A request body from a string, read in chunks of at most `chunk` bytes.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data, std::size_t chunk = 1 << 20) : data_(std::move(data)), chunk_(chunk) {}
  Result<std::size_t> read(char* out, std::size_t size) override {
    std::size_t n = std::min({size, chunk_, data_.size() - pos_});
    data_.copy(out, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

}  // namespace kovira::testing
