// Streaming multipart/form-data reading: the part scanner never holds more
// than one read chunk plus a boundary's length of a part's contents.
#include "http/multipart.h"

#include <algorithm>
#include <cstring>

#include "common/ascii.h"
#include "http/multipart_shared.h"

namespace kovira::http {
namespace {

using multipart::isTokenChar;
using multipart::kChunk;
using multipart::kTooLarge;

constexpr std::size_t kFirstChunk = 8 * 1024;
// Longest boundary or separator line between parts.
constexpr std::size_t kMaxLine = 4096;
constexpr std::uint64_t kMaxHeaderBytes = 10ull << 20;
constexpr int kMaxHeaders = 10000;

std::string quoteLine(std::string_view line) {
  std::string out = "\"";
  static const char* digits = "0123456789abcdef";
  for (unsigned char c : line) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool validHeaderValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Whether `buf`, which begins with `prefix`, continues as a boundary: +1 it
// does (a dash pair, blank, line end, or the end of input follows), -1 it does
// not, 0 more input is needed to tell.
int matchAfterPrefix(std::string_view buf, std::size_t prefix, bool inputEnded) {
  if (buf.size() == prefix) return inputEnded ? +1 : 0;
  char c = buf[prefix];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
  if (c == '-') {
    if (buf.size() == prefix + 1) return inputEnded ? -1 : 0;
    if (buf[prefix + 1] == '-') return +1;
  }
  return -1;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string_view skipBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return v;
}

}  // namespace

MultipartReader::MultipartReader(Reader& body, std::string boundary)
    : body_(body), dashBoundary_("--" + boundary), nlDashBoundary_("\r\n--" + boundary) {}

Result<void> MultipartReader::fill() {
  if (sourceDone_) return {};
  // Keep what is unread at the front; grow only when the buffer is full of it.
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (pos_ > 0 && (end_ == storage_.size() || pos_ >= storage_.size() / 2)) {
    std::memmove(storage_.data(), storage_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  // Small bodies keep a small buffer; one that keeps filling it grows it up to the chunk size.
  if (storage_.empty()) storage_.resize(kFirstChunk);
  else if (end_ == storage_.size() || (lastFillFull_ && storage_.size() < kChunk)) storage_.resize(storage_.size() * 2);
  const std::size_t room = storage_.size() - end_;
  auto n = body_.read(storage_.data() + end_, room);
  if (!n) {
    sourceDone_ = true;
    sourceFailed_ = true;
    sourceError_ = n.error();
    return n.error();
  }
  end_ += *n;
  lastFillFull_ = *n == room;
  if (*n == 0) sourceDone_ = true;
  return {};
}

std::pair<std::size_t, bool> MultipartReader::scanPart() const {
  const std::string_view buf = pending();
  const bool ended = sourceDone_;
  if (partTotal_ == 0) {
    // Right after the part's headers the boundary may follow without a line break: an empty part.
    if (startsWith(buf, dashBoundary_)) {
      switch (matchAfterPrefix(buf, dashBoundary_.size(), ended)) {
        case -1: return {dashBoundary_.size(), false};
        case 0: return {0, false};
        default: return {0, true};
      }
    }
    if (startsWith(dashBoundary_, buf)) return {0, false};
  }
  if (auto i = buf.find(nlDashBoundary_); i != std::string_view::npos) {
    switch (matchAfterPrefix(buf.substr(i), nlDashBoundary_.size(), ended)) {
      case -1: return {i + nlDashBoundary_.size(), false};
      case 0: return {i, false};
      default: return {i, true};
    }
  }
  if (startsWith(nlDashBoundary_, buf)) return {0, false};
  // Everything before the last possible start of a boundary belongs to the
  // part. Only the last separator's length of bytes can hold such a start.
  const std::size_t tailFrom = buf.size() > nlDashBoundary_.size() ? buf.size() - nlDashBoundary_.size() : 0;
  if (auto i = buf.substr(tailFrom).rfind(nlDashBoundary_[0]);
      i != std::string_view::npos && startsWith(nlDashBoundary_, buf.substr(tailFrom + i)))
    return {tailFrom + i, false};
  return {buf.size(), false};
}

Result<std::size_t> MultipartReader::read(char* out, std::size_t size) {
  if (!inPart_ || size == 0) return std::size_t{0};
  while (ready_ == 0) {
    if (partDone_) return std::size_t{0};
    auto [n, boundary] = scanPart();
    ready_ = n;
    boundaryAfterReady_ = boundary;
    if (n > 0) break;
    if (boundary) {
      partDone_ = true;
      return std::size_t{0};
    }
    if (sourceDone_) {
      // The body ended (or failed) inside the part.
      if (sourceFailed_) return sourceError_;
      return failure("unexpected EOF");
    }
    if (auto r = fill(); !r) return r.error();
  }
  const std::size_t n = std::min(ready_, size);
  std::memcpy(out, storage_.data() + pos_, n);
  pos_ += n;
  ready_ -= n;
  partTotal_ += n;
  if (ready_ == 0 && boundaryAfterReady_) partDone_ = true;
  return n;
}

namespace {
enum class LineEnd { Ok, Eof, Failed, TooLong };
}

Result<bool> MultipartReader::nextPart() {
  if (inPart_) {
    char scratch[8192];
    for (;;) {
      auto n = read(scratch, sizeof scratch);
      if (!n || *n == 0) break;
    }
    inPart_ = false;
  }
  headers_ = Headers{};
  disposition_.clear();
  dispositionParams_.clear();
  if (dashBoundary_ == "--") return failure("multipart: boundary is empty");

  // One line from the buffer, at most `limit` bytes with its line feed.
  std::string line;
  auto nextLine = [&](std::size_t limit) -> LineEnd {
    line.clear();
    std::size_t scanned = 0;
    for (;;) {
      const std::string_view buf = pending();
      auto nl = buf.find('\n', scanned);
      if (nl != std::string_view::npos && nl + 1 <= limit) {
        line.assign(buf.substr(0, nl + 1));
        pos_ += nl + 1;
        return LineEnd::Ok;
      }
      if (buf.size() >= limit) return LineEnd::TooLong;
      scanned = buf.size();
      if (sourceDone_) {
        line.assign(buf);
        pos_ += buf.size();
        return sourceFailed_ ? LineEnd::Failed : LineEnd::Eof;
      }
      if (!fill()) {
        line.assign(pending());
        pos_ = end_;
        return LineEnd::Failed;
      }
    }
  };
  auto lineError = [&](LineEnd end) -> Error {
    if (end == LineEnd::TooLong) return Error{"multipart: NextPart: line too long"};
    if (end == LineEnd::Failed) return Error{"multipart: NextPart: " + sourceError_.message, sourceError_.code};
    return Error{"multipart: NextPart: EOF"};
  };

  bool expectNewPart = false;
  for (;;) {
    LineEnd end = nextLine(kMaxLine);
    if (end == LineEnd::Eof && isFinalLine(line)) return false;
    if (end != LineEnd::Ok) return lineError(end);
    if (isDelimiterLine(line)) {
      ++partsRead_;
      if (auto r = readHeaders(); !r) return r.error();
      inPart_ = true;
      partDone_ = false;
      partTotal_ = 0;
      ready_ = 0;
      boundaryAfterReady_ = false;
      auto media = parseMediaType(headers_.get("Content-Disposition"));
      if (media) {
        disposition_ = media->type;
        dispositionParams_ = std::move(media->params);
      }
      return true;
    }
    if (isFinalLine(line)) return false;
    if (expectNewPart) return failure("multipart: expecting a new Part; got line " + quoteLine(line));
    if (partsRead_ == 0) continue;  // preamble
    if (line == nl_) {
      // The line break between the previous part's contents and the boundary.
      expectNewPart = true;
      continue;
    }
    return failure("multipart: unexpected line in Next(): " + quoteLine(line));
  }
}

bool MultipartReader::isDelimiterLine(std::string_view line) {
  if (!startsWith(line, dashBoundary_)) return false;
  std::string_view rest = skipBlanks(line.substr(dashBoundary_.size()));
  // Bodies whose first boundary line ends in a bare line feed use bare line feeds throughout.
  if (partsRead_ == 0 && rest == "\n") {
    nl_ = "\n";
    nlDashBoundary_ = nlDashBoundary_.substr(1);
  }
  return rest == nl_;
}

bool MultipartReader::isFinalLine(std::string_view line) const {
  if (!startsWith(line, dashBoundary_) || !startsWith(line.substr(dashBoundary_.size()), "--")) return false;
  std::string_view rest = skipBlanks(line.substr(dashBoundary_.size() + 2));
  return rest.empty() || rest == nl_;
}

Result<void> MultipartReader::readHeaders() {
  std::uint64_t budget = kMaxHeaderBytes;
  int count = 0;
  // One physical line without its line end; false at the end of input.
  auto physical = [&](std::string& out) -> Result<bool> {
    for (std::size_t scanned = 0;;) {
      const std::string_view buf = pending();
      auto nl = buf.find('\n', scanned);
      if (nl != std::string_view::npos) {
        if (nl + 1 > budget) return failure(kTooLarge);
        budget -= nl + 1;
        std::size_t len = nl;
        if (len > 0 && buf[len - 1] == '\r') --len;
        out.assign(buf.substr(0, len));
        pos_ += nl + 1;
        return true;
      }
      if (buf.size() > budget) return failure(kTooLarge);
      scanned = buf.size();
      if (sourceDone_) {
        if (sourceFailed_) return Error{"multipart: NextPart: " + sourceError_.message, sourceError_.code};
        if (buf.empty()) return false;
        // A last line without its line end.
        budget -= buf.size();
        out.assign(buf);
        pos_ += buf.size();
        return true;
      }
      if (auto r = fill(); !r) return Error{"multipart: NextPart: " + r.error().message, r.error().code};
    }
  };
  auto peekByte = [&]() -> int {
    while (pos_ >= end_ && !sourceDone_) {
      if (!fill()) break;
    }
    return pos_ < end_ ? static_cast<unsigned char>(storage_[pos_]) : -1;
  };
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
      v.remove_suffix(1);
    return v;
  };

  std::string line;
  if (int c = peekByte(); c == ' ' || c == '\t') {
    auto got = physical(line);
    if (!got) return got.error();
    return failure("malformed MIME header initial line: " + line);
  }
  for (;;) {
    auto got = physical(line);
    if (!got) return got.error();
    if (!*got) return failure("multipart: NextPart: EOF");
    if (line.empty()) return {};  // the blank line that ends the headers
    std::string kv(trim(line));
    // Continuation lines join the field with one blank.
    for (int c = peekByte(); c == ' ' || c == '\t'; c = peekByte()) {
      std::string more;
      auto cont = physical(more);
      if (!cont) return cont.error();
      if (!*cont) break;
      kv += ' ';
      kv += trim(more);
    }
    auto colon = kv.find(':');
    if (colon == std::string::npos) return failure("malformed MIME header line: " + kv);
    std::string_view key(kv.data(), colon);
    std::string_view value(kv.data() + colon + 1, kv.size() - colon - 1);
    for (unsigned char c : key)
      if (!isTokenChar(c)) return failure("malformed MIME header line: " + kv);
    for (unsigned char c : value)
      if (!validHeaderValueByte(c)) return failure("malformed MIME header line: " + kv);
    if (key.empty()) continue;
    if (++count > kMaxHeaders) return failure(kTooLarge);
    headers_.add(std::string(key), std::string(skipBlanks(value)));
  }
}

std::string MultipartReader::formName() const {
  if (disposition_ != "form-data") return {};
  auto it = dispositionParams_.find("name");
  return it == dispositionParams_.end() ? std::string() : it->second;
}

std::string MultipartReader::fileName() const {
  auto it = dispositionParams_.find("filename");
  return it == dispositionParams_.end() ? std::string() : it->second;
}

bool MultipartReader::hasFileName() const { return !fileName().empty(); }

}  // namespace kovira::http
