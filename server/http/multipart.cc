// Streaming multipart/form-data reading. The part scanner never holds more
// than one read chunk plus a boundary's length of a part's contents; the form
// reader keeps file contents in memory up to its allowance and writes the rest
// to temporary files.
#include "http/multipart.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "common/ascii.h"
#include "files/files.h"

namespace kovira::http {
namespace {

constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kFirstChunk = 8 * 1024;
// Longest boundary or separator line between parts.
constexpr std::size_t kMaxLine = 4096;
constexpr std::uint64_t kMaxHeaderBytes = 10ull << 20;
constexpr int kMaxHeaders = 10000;
constexpr int kMaxParts = 1000;
constexpr std::uint64_t kValueAllowance = 10ull << 20;

const char* const kNotMultipart = "request Content-Type isn't multipart/form-data";
const char* const kNoBoundary = "no multipart boundary param in Content-Type";
const char* const kTooLarge = "multipart: message too large";

bool isTSpecial(unsigned char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != 0; }
bool isTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !isTSpecial(c); }
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimLeftSpace(std::string_view v) {
  while (!v.empty() && isSpace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  return v;
}

std::string_view trimSpace(std::string_view v) {
  v = trimLeftSpace(v);
  while (!v.empty() && isSpace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && isTokenChar(static_cast<unsigned char>(v[i]))) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string; `ok` false when neither is there.
std::pair<std::string, std::string_view> consumeValue(std::string_view v, bool& ok) {
  ok = false;
  if (v.empty()) return {{}, v};
  if (v[0] != '"') {
    auto [token, rest] = consumeToken(v);
    ok = !token.empty();
    return {std::string(token), rest};
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      ok = true;
      return {out, v.substr(i + 1)};
    }
    // A backslash before anything but a special character is taken literally
    // (file paths sent without escaping).
    if (c == '\\' && i + 1 < v.size() && isTSpecial(static_cast<unsigned char>(v[i + 1]))) {
      out += v[i + 1];
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') return {{}, v};
    out += c;
  }
  return {{}, v};
}

bool percentUnescape(std::string_view v, std::string& out) {
  out.clear();
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    if (i + 2 >= v.size()) return false;
    int hi = hex(v[i + 1]), lo = hex(v[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// charset'language'percent-encoded-text, for the charsets UTF-8 and US-ASCII.
bool decode2231(std::string_view v, std::string& out) {
  auto first = v.find('\'');
  if (first == std::string_view::npos) return false;
  auto second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return false;
  std::string charset = ascii::lowered(v.substr(0, first));
  if (charset != "us-ascii" && charset != "utf-8") return false;
  return percentUnescape(v.substr(second + 1), out);
}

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

Result<MediaType> parseMediaType(std::string_view value) {
  std::string_view base = value.substr(0, value.find(';'));
  MediaType out;
  out.type = std::string(trimSpace(ascii::lowered(base)));
  {
    auto [type, rest] = consumeToken(out.type);
    if (type.empty()) return failure("mime: no media type");
    if (!rest.empty()) {
      if (rest[0] != '/') return failure("mime: expected slash after first token");
      auto [subtype, after] = consumeToken(rest.substr(1));
      if (subtype.empty()) return failure("mime: expected token after slash");
      if (!after.empty()) return failure("mime: unexpected content after media subtype");
    }
  }
  // Parameters whose names hold a '*' (RFC 2231), grouped by their base name.
  std::map<std::string, std::map<std::string, std::string>> continued;
  std::string_view v = value.substr(base.size());
  while (!v.empty()) {
    v = trimLeftSpace(v);
    if (v.empty()) break;
    std::string_view rest = v;
    bool parsed = false;
    std::string key, val;
    if (rest[0] == ';') {
      rest = trimLeftSpace(rest.substr(1));
      auto [token, after] = consumeToken(rest);
      key = ascii::lowered(token);
      after = trimLeftSpace(after);
      if (!key.empty() && !after.empty() && after[0] == '=') {
        bool ok = false;
        auto [text, remain] = consumeValue(trimLeftSpace(after.substr(1)), ok);
        if (ok || text.size() > 0) {
          val = std::move(text);
          rest = remain;
          parsed = true;
        }
      }
    }
    if (!parsed) {
      if (trimSpace(v) == ";") break;  // a trailing semicolon
      return failure("mime: invalid media parameter");
    }
    std::map<std::string, std::string>* target = &out.params;
    if (auto star = key.find('*'); star != std::string::npos) target = &continued[key.substr(0, star)];
    if (auto have = target->find(key); have != target->end() && have->second != val)
      return failure("mime: duplicate parameter name");
    (*target)[key] = val;
    v = rest;
  }
  for (const auto& [name, pieces] : continued) {
    if (auto single = pieces.find(name + "*"); single != pieces.end()) {
      std::string decoded;
      if (decode2231(single->second, decoded)) out.params[name] = decoded;
      continue;
    }
    std::string joined;
    bool valid = false;
    for (int n = 0;; ++n) {
      std::string simple = name + "*" + std::to_string(n);
      if (auto p = pieces.find(simple); p != pieces.end()) {
        valid = true;
        joined += p->second;
        continue;
      }
      auto p = pieces.find(simple + "*");
      if (p == pieces.end()) break;
      valid = true;
      std::string decoded;
      if (n == 0) {
        if (decode2231(p->second, decoded)) joined += decoded;
      } else {
        if (percentUnescape(p->second, decoded)) joined += decoded;
      }
    }
    if (valid) out.params[name] = joined;
  }
  return out;
}

Result<std::string> multipartBoundary(std::string_view contentType) {
  if (contentType.empty()) return failure(kNotMultipart);
  auto media = parseMediaType(contentType);
  if (!media || media->type != "multipart/form-data") return failure(kNotMultipart);
  auto boundary = media->params.find("boundary");
  if (boundary == media->params.end()) return failure(kNoBoundary);
  return boundary->second;
}

// ---------------------------------------------------------------------------
// MultipartReader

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

// ---------------------------------------------------------------------------
// Forms

Result<std::size_t> FormFile::read(char* out, std::size_t size) {
  consumed_ = true;
  if (file_) return file_->read(out, size);
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, memory_.size() - offset_));
  std::memcpy(out, memory_.data() + offset_, n);
  offset_ += n;
  return n;
}

Form::~Form() { removeTemporaryFiles(); }

Form::Form(Form&& other) noexcept : values(std::move(other.values)), files(std::move(other.files)) {
  other.files.clear();
}

Form& Form::operator=(Form&& other) noexcept {
  if (this != &other) {
    removeTemporaryFiles();
    values = std::move(other.values);
    files = std::move(other.files);
    other.files.clear();
  }
  return *this;
}

void Form::removeTemporaryFiles() {
  for (auto& [name, list] : files)
    for (auto& f : list)
      if (!f.spillPath.empty()) {
        files::removeAll(f.spillPath);
        f.spillPath.clear();
      }
}

const FormFileHeader* Form::file(const std::string& name) const {
  auto it = files.find(name);
  if (it == files.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

Result<std::unique_ptr<FormFile>> Form::open(const FormFileHeader& header) const {
  auto f = std::make_unique<FormFile>();
  f->size_ = header.size;
  if (header.spillPath.empty()) {
    f->memory_ = header.content;
    return f;
  }
  auto file = files::File::openRead(header.spillPath);
  if (!file) return file.error();
  f->file_ = std::make_unique<files::File>(std::move(*file));
  f->spillPath_ = header.spillPath;
  return f;
}

namespace {

// A new temporary file "multipart-<random>" in `dir`, owner-only.
Result<std::pair<std::string, files::File>> createTemporary(const std::string& dir) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  for (int attempt = 0;; ++attempt) {
    std::string name = "multipart-";
    std::uint64_t bits = random();
    for (int i = 0; i < 16; ++i, bits >>= 4) name += digits[bits & 15];
    std::string path = files::join(dir, name);
    auto file = files::File::create(path, 0600, /*exclusive=*/true);
    if (file) return std::make_pair(path, std::move(*file));
    if (attempt > 100 || file.error().code != EEXIST) return file.error();
  }
}

}  // namespace

// Writes a spilled file on a thread of its own, so that receiving the upload
// and writing it to disk overlap. At most a few buffers wait at any time.
class BackgroundWriter {
 public:
  static constexpr std::size_t kBufferSize = 1 << 20;
  static constexpr std::size_t kMaxBuffers = 4;
  struct Buffer {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };

  explicit BackgroundWriter(files::File& file) : file_(file) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (...) {
      inline_ = true;  // no thread to be had: write in the caller's
    }
  }
  ~BackgroundWriter() { (void)finish(); }
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // An empty buffer to fill; waits while the disk is behind.
  Buffer acquire() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!free_.empty()) {
        Buffer b = std::move(free_.back());
        free_.pop_back();
        b.size = 0;
        return b;
      }
      if (allocated_ < kMaxBuffers) {
        ++allocated_;
        return Buffer{std::make_unique<char[]>(kBufferSize), 0};
      }
      wake_.wait(lock);
    }
  }

  // Queues a filled buffer; false once a write has failed.
  bool submit(Buffer b) {
    if (inline_) {
      if (!failed_) record(file_.writeAll(std::string_view(b.data.get(), b.size)));
      free_.push_back(std::move(b));
      return !failed_;
    }
    std::lock_guard lock(mu_);
    if (!failed_) queue_.push_back(std::move(b));
    else free_.push_back(std::move(b));
    wake_.notify_all();
    return !failed_;
  }

  // Waits for every queued buffer; the first write error, if any.
  Result<void> finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        done_ = true;
      }
      wake_.notify_all();
      thread_.join();
    }
    if (failed_) return error_;
    return {};
  }

 private:
  void record(Result<void> r) {
    if (!r && !failed_) {
      failed_ = true;
      error_ = r.error();
    }
  }
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty() || done_; });
      if (queue_.empty()) return;
      Buffer b = std::move(queue_.front());
      queue_.pop_front();
      const bool skip = failed_;
      lock.unlock();
      Result<void> w = skip ? Result<void>() : file_.writeAll(std::string_view(b.data.get(), b.size));
      lock.lock();
      record(std::move(w));
      free_.push_back(std::move(b));
      wake_.notify_all();
    }
  }

  files::File& file_;
  std::thread thread_;
  bool inline_ = false;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Buffer> queue_;
  std::vector<Buffer> free_;
  std::size_t allocated_ = 0;
  bool done_ = false;
  bool failed_ = false;
  Error error_;
};

// Writes what was held in memory, the chunk that went past the allowance, and
// the rest of the part into `file`; `size` counts the part's bytes.
Result<void> spillRest(files::File& file, std::string_view held, std::string_view chunk, MultipartReader& reader,
                       std::uint64_t& size) {
  if (auto w = file.writeAll(held); !w) return w.error();
  if (auto w = file.writeAll(chunk); !w) return w.error();
  Result<void> outcome;
  {
    BackgroundWriter writer(file);
    BackgroundWriter::Buffer b = writer.acquire();
    for (;;) {
      auto n = reader.read(b.data.get() + b.size, BackgroundWriter::kBufferSize - b.size);
      if (!n) {
        outcome = n.error();
        break;
      }
      if (*n == 0) break;
      b.size += *n;
      size += *n;
      if (b.size == BackgroundWriter::kBufferSize) {
        if (!writer.submit(std::move(b))) {
          b = {};
          break;
        }
        b = writer.acquire();
      }
    }
    if (outcome && b.size > 0) writer.submit(std::move(b));
    auto written = writer.finish();
    if (outcome && !written) outcome = written.error();
  }
  file.close();
  return outcome;
}

Result<Form> readForm(MultipartReader& reader, std::uint64_t maxMemory, const std::string& tempDir) {
  Form form;
  std::int64_t fileMemory = static_cast<std::int64_t>(maxMemory);
  std::int64_t memory = static_cast<std::int64_t>(maxMemory + kValueAllowance);
  int parts = kMaxParts;
  std::vector<char> chunk(kChunk);
  for (;;) {
    auto more = reader.nextPart();
    if (!more) return more.error();
    if (!*more) break;
    if (parts-- <= 0) return failure(kTooLarge);
    const std::string name = reader.formName();
    if (name.empty()) continue;
    constexpr std::int64_t kEntryOverhead = 200;
    memory -= static_cast<std::int64_t>(name.size()) + kEntryOverhead;
    if (memory < 0) return failure(kTooLarge);

    const std::string fileName = reader.fileName();
    if (fileName.empty()) {
      // A text value, kept in memory.
      std::string value;
      for (;;) {
        auto n = reader.read(chunk.data(), chunk.size());
        if (!n) return n.error();
        if (*n == 0) break;
        value.append(chunk.data(), *n);
        if (static_cast<std::int64_t>(value.size()) > memory) return failure(kTooLarge);
      }
      memory -= static_cast<std::int64_t>(value.size());
      form.values[name].push_back(std::move(value));
      continue;
    }

    constexpr std::int64_t kFileHeaderSize = 100;
    std::int64_t headerSize = 0;
    for (const auto& [k, v] : reader.headers().fields()) headerSize += static_cast<std::int64_t>(k.size() + v.size()) + 1;
    memory -= headerSize + kEntryOverhead + kFileHeaderSize;
    if (memory < 0) return failure(kTooLarge);

    FormFileHeader fh;
    fh.fileName = fileName;
    fh.headers = reader.headers();
    // A temporary file made for this part goes again on every way out, a fault
    // included, until the form holds it (and removes it when it is destroyed).
    struct Discard {
      const FormFileHeader& file;
      bool kept = false;
      ~Discard() {
        if (!kept && !file.spillPath.empty()) files::removeAll(file.spillPath);
      }
    } discard{fh};
    // In memory while the contents fit the allowance that is left; past it
    // everything of this file goes into a temporary file.
    bool spilled = false;
    for (;;) {
      auto n = reader.read(chunk.data(), chunk.size());
      if (!n) return n.error();
      if (*n == 0) break;
      fh.size += *n;
      if (static_cast<std::int64_t>(fh.content.size() + *n) <= fileMemory) {
        fh.content.append(chunk.data(), *n);
        continue;
      }
      auto made = createTemporary(tempDir);
      if (!made) return made.error();
      fh.spillPath = made->first;
      auto stored = spillRest(made->second, fh.content, std::string_view(chunk.data(), *n), reader, fh.size);
      if (!stored) return stored.error();
      std::string().swap(fh.content);
      spilled = true;
      break;
    }
    if (!spilled) {
      fileMemory -= static_cast<std::int64_t>(fh.size);
      memory -= static_cast<std::int64_t>(fh.size);
    }
    form.files[name].push_back(std::move(fh));
    discard.kept = true;
  }
  return form;
}

}  // namespace kovira::http
