// The response writer: framing of buffered and streamed answers.
#include "http/response.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/ascii.h"
#include "files/files.h"
#include "http/wire.h"

namespace kovira::http {
namespace {

// File pieces are read through memory in pieces of this size.
constexpr std::size_t kPieceSize = 64 * 1024;
// A file that fits in one piece goes out with the header in one send: a
// client takes such an answer with less work than a header followed by the
// file's pages sent straight from the cache.
constexpr std::uint64_t kInlineFile = kPieceSize;

// The Date header value, formatted once per second per thread.
std::string_view currentDate() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = httpDate(static_cast<std::int64_t>(now));
  }
  return text;
}

}  // namespace

void Writer::reset(bool http11, bool head) {
  headers_ = Headers{};
  status_ = 0;
  http11_ = http11;
  head_ = head;
  streaming_ = false;
  declared_ = written_ = 0;
  headSent_ = false;
  closeAfter_ = false;
  haveType_ = haveDate_ = saysClose_ = false;
  headText_.clear();
  body_.clear();
}

void Writer::writeHeader(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  headText_.assign(http11_ ? "HTTP/1.1 " : "HTTP/1.0 ");
  char code[8];
  std::snprintf(code, sizeof code, "%03d ", status);
  headText_ += code;
  if (const char* reason = reasonPhrase(status)) headText_ += reason;
  else headText_ += "status code " + std::to_string(status);
  headText_ += "\r\n";
  const std::string_view length = headers_.get("Content-Length");
  if (!length.empty()) {
    std::uint64_t n = 0;
    bool ok = true;
    for (const char ch : length) {
      if (ch < '0' || ch > '9' || n > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (ok) {
      streaming_ = true;
      declared_ = n;
    } else {
      headers_.remove("Content-Length");
    }
  }
  for (const auto& [name, value] : headers_.fields()) {
    if (!bodyAllowed(status) && status != 304 && ascii::equalFold(name, "Content-Length")) continue;
    appendField(headText_, name, value);
  }
  haveType_ = headers_.has("Content-Type");
  haveDate_ = headers_.has("Date");
  saysClose_ = hasToken(headers_.get("Connection"), "close");
}

bool Writer::commit(std::string_view first, bool more) {
  headSent_ = true;
  // A body left unread is read away now, or the connection closes after this answer.
  if (!x_.settleBody()) closeAfter_ = true;
  if (!haveType_ && bodyAllowed(status_) && !first.empty())
    appendField(headText_, "Content-Type", sniffContentType(first));
  if (!haveDate_) {
    headText_ += "Date: ";
    headText_ += currentDate();
    headText_ += "\r\n";
  }
  if (!streaming_ && bodyAllowed(status_) && (!head_ || !body_.empty())) {
    headText_ += "Content-Length: ";
    headText_ += std::to_string(body_.size());
    headText_ += "\r\n";
  }
  if (saysClose_ || x_.closing()) closeAfter_ = true;
  if (closeAfter_) {
    if (!saysClose_) headText_ += "Connection: close\r\n";
  } else if (!http11_) {
    headText_ += "Connection: keep-alive\r\n";
  }
  headText_ += "\r\n";
  if (head_ || !bodyAllowed(status_)) return x_.send(headText_);
  return x_.send(headText_, first, more);
}

std::uint64_t Writer::allowance(std::uint64_t n, bool& excess) {
  excess = false;
  if (!streaming_) return n;
  const std::uint64_t left = declared_ - written_;
  if (n > left) {
    excess = true;
    n = left;
  }
  written_ += n;
  return n;
}

bool Writer::write(std::string_view data) {
  if (status_ == 0) writeHeader(200);
  if (x_.gone()) return false;
  if (!bodyAllowed(status_)) return data.empty();
  if (!streaming_) {
    body_.append(data);
    return true;
  }
  bool excess;
  data = data.substr(0, static_cast<std::size_t>(allowance(data.size(), excess)));
  if (head_) {
    if (!headSent_) commit(data, false);
    return !excess;
  }
  const bool ok = headSent_ ? x_.send(data) : commit(data, false);
  return ok && !excess;
}

std::string Writer::sniffHead(files::File& file, std::uint64_t offset, std::uint64_t length) const {
  if (haveType_) return {};
  std::string head(512, '\0');
  auto got = file.readAt(head.data(), head.size(), offset);
  head.resize(got ? std::min<std::size_t>(*got, static_cast<std::size_t>(length)) : 0);
  return head;
}

bool Writer::writeFile(files::File& file, std::uint64_t offset, std::uint64_t length) {
  if (status_ == 0) writeHeader(200);
  if (x_.gone()) return false;
  if (!bodyAllowed(status_)) return length == 0;
  bool excess;
  if (streaming_ && head_) {
    length = allowance(length, excess);
    if (!headSent_) {
      const std::string sniff = sniffHead(file, offset, length);
      commit(sniff, false);
    }
    return !excess;
  }
  if (!streaming_ || length <= kInlineFile) {
    // Small pieces (and buffered answers) go through memory.
    while (length > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPieceSize));
      piece_.resize(want);
      auto got = file.readAt(piece_.data(), want, offset);
      if (!got || *got == 0) return false;
      piece_.resize(*got);
      if (!write(piece_)) return false;
      offset += *got;
      length -= *got;
    }
    return true;
  }
  length = allowance(length, excess);
  if (!headSent_) {
    const std::string sniff = sniffHead(file, offset, length);
    // The header goes out with the first piece of the file.
    if (!haveType_ && bodyAllowed(status_)) {
      haveType_ = true;
      appendField(headText_, "Content-Type", sniffContentType(sniff));
    }
    if (!commit({}, true)) return false;
  }
  if (x_.gone()) return false;
  if (!x_.sendFile(file, offset, length)) return false;
  return !excess;
}

void Writer::finish() {
  if (status_ == 0) writeHeader(200);
  if (!headSent_) {
    if (streaming_) commit({}, false);
    else commit(body_, false);
  }
  // A streamed answer shorter than it said cannot be continued.
  if (streaming_ && written_ < declared_ && !head_) closeAfter_ = true;
}

}  // namespace kovira::http
