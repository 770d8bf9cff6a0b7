// One client connection: request heads, bodies and the answer to each.
#include "http/connection.h"

#include <boost/beast/http/error.hpp>

#include <cstring>

#include "common/ascii.h"
#include "http/wire.h"

namespace kovira::http {
namespace {

namespace bhttp = boost::beast::http;

// Input is read in pieces of this size; the buffer grows only for a header that needs it.
constexpr std::size_t kReadSize = 64 * 1024;
// What is read and thrown away of a body that the handler left unread
// before the connection is given up instead.
constexpr std::size_t kDiscardLimit = 256 * 1024;
constexpr std::size_t kScratchSize = 16 * 1024;
// How long a closing connection keeps reading what the client still sends,
// so that the answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::string_view kUnsupportedCoding = "501 Not Implemented: unsupported transfer encoding";

}  // namespace

Connection::Connection(ConnectionHost& host, net::Socket socket, std::string remote)
    : host_(host), socket_(socket), remote_(std::move(remote)), connected_(Clock::now()) {}

bool Connection::send(std::string_view a, std::string_view b, bool more) {
  if (broken_) return false;
  if (!net::sendAll(socket_, a, b, more)) broken_ = true;
  return !broken_;
}

bool Connection::sendFile(files::File& file, std::uint64_t offset, std::uint64_t length) {
  if (broken_) return false;
  if (!net::sendFile(socket_, file, offset, length)) broken_ = true;
  return !broken_;
}

bool Connection::settleBody() {
  if (request_.closeAfter) return false;
  return bodyDone_ || discardBody();
}

bool Connection::closing() const { return !keepAlive_ || request_.closeAfter || host_.stopping(); }

int Connection::fill(int timeoutMs) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == size_) {
    if (begin_ > 0) {
      std::memmove(in_.get(), in_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else {
      auto bigger = std::make_unique_for_overwrite<char[]>(size_ * 2);
      std::memcpy(bigger.get(), in_.get(), end_);
      in_ = std::move(bigger);
      size_ *= 2;
    }
  }
  const long n = timeoutMs >= 0 ? net::receiveWithin(socket_, in_.get() + end_, size_ - end_, timeoutMs)
                                : net::receive(socket_, in_.get() + end_, size_ - end_);
  if (n == net::kTimedOut) return 0;
  if (n <= 0) return -1;
  end_ += static_cast<std::size_t>(n);
  return 1;
}

Connection::HeaderResult Connection::readHeader() {
  // The first request's limit runs from the connection's start, a later
  // one's from its first byte: the time between requests does not count.
  const Clock::time_point started = first_ ? connected_ : Clock::now();
  const Clock::time_point deadline = started + host_.options().headerTimeout;
  const std::size_t limit = host_.options().maxHeaderBytes;
  for (;;) {
    if (end_ > begin_) {
      boost::beast::error_code ec;
      const std::size_t used = parser_->put(boost::asio::const_buffer(in_.get() + begin_, end_ - begin_), ec);
      begin_ += used;
      if (!ec && parser_->is_header_done()) return HeaderResult::ready;
      if (ec == bhttp::error::header_limit) return HeaderResult::tooLarge;
      if (ec == bhttp::error::bad_transfer_encoding) return HeaderResult::unsupportedCoding;
      if (ec && ec != bhttp::error::need_more) return HeaderResult::malformed;
      if (end_ - begin_ > limit + kHeaderSlack) return HeaderResult::tooLarge;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return HeaderResult::close;
    if (fill(static_cast<int>(std::min<long long>(left, 1 << 30))) <= 0) return HeaderResult::close;
  }
}

Result<std::size_t> Connection::readBody(char* out, std::size_t size) {
  if (size == 0 || bodyDone_) return std::size_t{0};
  if (bodyFailed_) return failure("http: invalid Read on closed Body");
  if (expectContinue_ && !continueSent_) {
    if (writer_.committed()) return std::size_t{0};
    continueSent_ = true;
    if (!send("HTTP/1.1 100 Continue\r\n\r\n")) {
      bodyFailed_ = true;
      return failure("unexpected EOF");
    }
  }
  RequestParser& p = *parser_;
  p.out = out;
  p.room = size;
  p.taken = 0;
  int idle = 0;
  for (;;) {
    if (end_ > begin_) {
      boost::beast::error_code ec;
      const std::size_t used = p.put(boost::asio::const_buffer(in_.get() + begin_, end_ - begin_), ec);
      begin_ += used;
      if (ec && ec != bhttp::error::need_more) {
        // The handler still answers; the connection closes after it.
        bodyFailed_ = true;
        return failure(ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension
                           ? "http: malformed chunked encoding"
                           : "http: " + ec.message());
      }
      if (p.is_done()) {
        bodyDone_ = true;
        break;
      }
      if (p.room == 0) break;
      if (!ec && used > 0) {
        idle = 0;
        continue;
      }
      if (!ec && ++idle < 2) continue;  // a state change that consumed nothing
    }
    if (p.taken > 0) break;
    // The parser waits for the end of a chunk line or of the trailer, which
    // may not grow without bound.
    if (end_ - begin_ > host_.options().maxHeaderBytes + kHeaderSlack) {
      bodyFailed_ = true;
      return failure("http: chunk line or trailer too long");
    }
    if (fill(-1) <= 0) {
      bodyFailed_ = true;
      broken_ = true;
      return failure("unexpected EOF");
    }
    idle = 0;
  }
  p.out = nullptr;
  return p.taken;
}

bool Connection::discardBody() {
  if (bodyDone_) return true;
  if (bodyFailed_) return false;
  if (expectContinue_ && !continueSent_) return false;  // the client waits for our word
  if (!scratch_) scratch_ = std::make_unique_for_overwrite<char[]>(kScratchSize);
  std::size_t total = 0;
  while (total <= kDiscardLimit) {
    auto n = readBody(scratch_.get(), kScratchSize);
    if (!n) return false;
    if (*n == 0) return bodyDone_;
    total += *n;
  }
  return bodyDone_;
}

void Connection::answerError(int status, std::string_view text) {
  std::string answer = "HTTP/1.1 ";
  answer += std::to_string(status);
  answer += ' ';
  answer += reasonPhrase(status);
  answer += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  answer += text;
  send(answer);
}

void Connection::linger() {
  if (broken_) return;
  net::shutdownWrite(socket_);
  const auto until = Clock::now() + kLingerTime;
  char sink[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || net::waitReadable(socket_, static_cast<int>(left)) <= 0) break;
    if (net::receive(socket_, sink, sizeof sink) <= 0) break;
  }
}

void Connection::release() {
  in_.reset();
  size_ = begin_ = end_ = 0;
  scratch_.reset();
  parser_.reset();
  request_ = Request{};
}

Connection::Next Connection::serve() {
  if (!in_) {
    in_ = std::make_unique_for_overwrite<char[]>(kReadSize);
    size_ = kReadSize;
  }
  for (;;) {
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(host_.options().maxHeaderBytes + kHeaderSlack, 0xFFFFFFFFu)));
    parser_->body_limit(boost::none);
    parser_->eager(false);
    request_ = Request{};
    parser_->request = &request_;
    const HeaderResult got = readHeader();
    first_ = false;
    if (got == HeaderResult::close) return Next::close;
    if (got == HeaderResult::tooLarge) {
      answerError(431, "431 Request Header Fields Too Large");
      return Next::closeLingering;
    }
    if (got == HeaderResult::unsupportedCoding) {
      answerError(501, kUnsupportedCoding);
      return Next::closeLingering;
    }
    if (got == HeaderResult::malformed) {
      answerError(400, "400 Bad Request");
      return Next::closeLingering;
    }
    serveOne();
    if (broken_) return Next::close;
    if (!keepAlive_ || writer_.closeAfter() || request_.closeAfter || !bodyDone_ || host_.stopping())
      return !bodyDone_ || end_ > begin_ ? Next::closeLingering : Next::close;
    // A client that sends its next request soon enough is served on this
    // thread; one that does not is parked.
    const int stay = host_.stayAfterAnswer();
    if (begin_ == end_ && (stay == 0 || net::waitReadable(socket_, stay) <= 0)) {
      release();
      return Next::park;
    }
  }
}

void Connection::serveOne() {
  RequestParser& p = *parser_;
  const bool http11 = p.version >= 11;
  keepAlive_ = p.keep_alive();
  expectContinue_ = false;
  continueSent_ = false;
  bodyDone_ = p.is_done();
  bodyFailed_ = false;

  // Only chunked framing is decoded; any other coding is refused outright.
  if (!transferCodingSupported(request_.headers)) {
    answerError(501, kUnsupportedCoding);
    keepAlive_ = false;
    return;
  }
  // Host: the header, or the authority of an absolute-form target.
  const std::vector<std::string_view> hosts = request_.headers.values("Host");
  if (hosts.size() > 1) {
    answerError(400, "400 Bad Request: too many Host headers");
    keepAlive_ = false;
    return;
  }
  if (http11 && hosts.empty()) {
    answerError(400, "400 Bad Request: missing required Host header");
    keepAlive_ = false;
    return;
  }
  std::string absoluteHost;
  if (!parseTarget(request_.target, request_, &absoluteHost)) {
    answerError(400, "400 Bad Request");
    keepAlive_ = false;
    return;
  }
  request_.host = !absoluteHost.empty() ? absoluteHost : (hosts.empty() ? std::string() : std::string(hosts[0]));

  const std::string_view expect = request_.headers.get("Expect");
  if (!expect.empty()) {
    if (!ascii::equalFold(expect, "100-continue")) {
      answerError(417, "417 Expectation Failed");
      keepAlive_ = false;
      return;
    }
    expectContinue_ = http11 && !bodyDone_;
  }

  request_.remoteAddress = remote_;
  request_.body = &body_;
  std::optional<Context> context;
  if (host_.options().requestTimeout.count() > 0) context.emplace(host_.options().requestTimeout);
  else context.emplace();
  context->watchPeer(socket_, net::peerGone);
  request_.context = &*context;

  writer_.reset(http11, request_.method == "HEAD");
  try {
    host_.handle(request_, writer_);
  } catch (...) {
    // A handler that throws gets a plain 500 if nothing was sent yet.
    if (!writer_.committed()) {
      writer_.reset(http11, request_.method == "HEAD");
      plainError(writer_, 500, "500 Internal Server Error");
    }
    writer_.setCloseAfter();
  }
  context->cancel();
  writer_.finish();
  request_.context = nullptr;
}

}  // namespace kovira::http
