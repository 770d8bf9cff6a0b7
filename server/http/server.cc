// HTTP/1.1 server: one thread per connection reading requests with Beast's
// parser, a limit on the time each request header may take, keep-alive and
// pipelining, streamed request bodies, buffered or streamed answers, and a
// shutdown that closes idle connections and waits for busy ones.
#include "common/ascii.h"
#include "http/server.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "files/files.h"
#include "http/dates.h"
#include "http/socket.h"

namespace kovira::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// HttpServer::serve accepts sockets, lists a ConnEntry for each in the shared ServerState and
// starts a detached thread that runs a Connection. Connection::run loops over requests: readHeader
// feeds the RequestParser, serveOne checks the request and calls the handler, and the handler
// reads through BodyReader and answers through Writer. Both work on the Connection's own buffer
// and flags, which need no lock because one thread uses them. Writer::commit settles whether the
// connection may be used again. The phase and closing flags of an entry, guarded by the server's
// mutex, tell shutdown which sockets it may still touch.
constexpr std::size_t kReadSize = 64 * 1024;
// What is read and thrown away of a body that the handler left unread
// before the connection is given up instead.
constexpr std::size_t kDiscardLimit = 256 * 1024;
// Small file pieces go out with the header in one send.
constexpr std::uint64_t kInlineFile = 32 * 1024;
// How long a closing connection keeps reading what the client still sends,
// so that the answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// Returns null for a code not listed; writeHeader then writes "status code N" as the reason.
const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return nullptr;
  }
}

// HEAD is not covered here: its answers have no body whatever the status, which the writer checks
// through isHead.
bool bodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

constexpr auto equalsNoCase = ascii::equalFold;

// True when the comma-separated list holds `token` (case-blind).
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // Whole items are compared after trimming, so "keep-alive, Close" holds "close" but "closed"
    // does not.
    if (equalsNoCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The Date header value, formatted once per second per thread.
std::string_view currentDate() {
  // No real clock value equals -1, so the first call on a thread formats the date. The returned
  // view stays good until a later call on the same thread reformats the text; commit copies it at
  // once.
  thread_local std::time_t last = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = httpDate(static_cast<std::int64_t>(now));
  }
  return text;
}

// Splits the request target into path, query and (absolute form) host.
bool parseTarget(std::string_view target, Request& r, std::string* absoluteHost) {
  if (target == "*") {
    r.path = "*";
    r.rawQuery.clear();
    return true;
  }
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest[0] != '/') {
    // Absolute form: scheme "://" authority path.
    std::size_t i = 0;
    while (i < rest.size() && rest[i] != ':') {
      const char c = rest[i];
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      // A scheme starts with a letter; digits, plus, minus and dot are accepted only after the
      // first character.
      if (!letter && !(i > 0 && other)) return false;
      ++i;
    }
    // Either the target starts with the colon or it has none, so there is no scheme.
    if (i == 0 || i == rest.size()) return false;
    rest.remove_prefix(i + 1);
    if (rest.substr(0, 2) != "//") return false;
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    *absoluteHost = std::string(authority);
  }
  // The query is cut off before the path is decoded, so an encoded question mark (%3F) stays part
  // of the path. The query itself is kept undecoded.
  const std::size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    r.rawQuery.clear();
  } else {
    r.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  return percentDecode(rest, r.path, false);
}

// Serialises header fields, leaving out invalid names and turning line
// breaks inside values into blanks.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  if (name.empty()) return;
  for (const char c : name) {
    // Unsigned, so that bytes from 0x80 up compare as large values and are refused instead of
    // turning negative.
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7F || c == ':' || c == '(' || c == ')' || c == ',' || c == ';' || c == '<' ||
        c == '>' || c == '@' || c == '[' || c == ']' || c == '\\' || c == '"' || c == '/' || c == '=' ||
        c == '?' || c == '{' || c == '}')
      return;
  }
  out.append(name);
  out.append(": ");
  // Only the value just added is scanned for line breaks; the ones earlier in the output are the
  // real ends of fields. A break left in a value would start a new field.
  const std::size_t start = out.size();
  out.append(value);
  for (std::size_t i = start; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  out.append("\r\n");
}

// Request parsing on Beast's parser: fields go straight into the request,
// body bytes straight into the reader's buffer.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  // Must be set before the parser gets any input, since the callbacks write through it.
  Request* request = nullptr;
  int version = 11;
  char* out = nullptr;    // null while discarding
  std::size_t room = 0;   // space left in `out`
  std::size_t taken = 0;  // bytes delivered by the last calls

 protected:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int v,
                       beast::error_code&) override {
    // The views point into the connection's input buffer, which fill() may move or enlarge, so the
    // text is copied.
    request->method.assign(method.data(), method.size());
    request->target.assign(target.data(), target.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    request->headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return take(body);
  }
  void on_finish_impl(beast::error_code&) override {}

 private:
  // Returning less than was offered makes the parser leave the rest unconsumed. With 100 bytes
  // offered and room for 30, 30 are copied and 70 stay in the connection's buffer for the next
  // read.
  std::size_t take(beast::string_view body) {
    const std::size_t n = std::min(body.size(), room);
    if (out != nullptr && n > 0) {
      std::memcpy(out, body.data(), n);
      out += n;
    }
    room -= n;
    taken += n;
    return n;
  }
};

// Fresh means that nothing has arrived yet, idle that the connection waits between requests,
// active that input has arrived or a request is being served. Phase and closing are read and
// written under the server's mutex. The connection's thread owns the entry and takes it off the
// list before freeing it.
struct ConnEntry {
  enum class Phase { fresh, idle, active };
  net::Socket socket = net::kNoSocket;
  Phase phase = Phase::fresh;
  bool closing = false;  // shut down by the server; the owner closes it
};

// Held through shared_ptr by the server object and by each connection thread, so a detached thread
// can outlast the HttpServer. The mutex guards the list, the acceptor pointer, the serving flag
// and the fields of the entries.
struct ServerState {
  Handler handler;
  ServerOptions options;
  Listener listener;

  std::mutex mu;
  // Signalled when a connection leaves the list and when serve() ends, the two things shutdown()
  // waits for.
  std::condition_variable changed;
  // Atomic so that stopping() can look at it without taking the lock.
  std::atomic<bool> shuttingDown{false};  // written under `mu`
  bool serving = false;
  // Points at a local object of serve() and is null whenever serve() is not running its loop.
  net::Acceptor* acceptor = nullptr;
  std::list<ConnEntry*> conns;

  bool stopping() const { return shuttingDown.load(); }
};

// Set on connection threads only. It lets shutdown() recognise that it was called from a handler
// of the same server.
thread_local ServerState* currentServer = nullptr;

class Connection;

// The request body as the handler reads it.
class BodyReader final : public Reader {
 public:
  explicit BodyReader(Connection& c) : c_(c) {}
  Result<std::size_t> read(char* out, std::size_t size) override;

 private:
  Connection& c_;
};

// A valid Content-Length set by the handler selects streaming, where data goes out as it is
// written. Without one the body is collected in memory and sent by finish(), when its length is
// known. The status and fields are fixed by writeHeader(), but the header leaves only in commit(),
// together with the first data.
class Writer final : public ResponseWriter {
 public:
  explicit Writer(Connection& c) : c_(c) {}
  void reset();
  Headers& header() override { return headers_; }
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  bool writeFile(files::File& file, std::uint64_t offset, std::uint64_t length) override;
  // True from writeHeader() on, although the header may still be held back; headSent tells whether
  // commit() has run.
  bool headerSent() const override { return status_ != 0; }
  int status() const override { return status_; }
  // Sends what is still held once the handler has returned.
  void finish();

  bool streaming = false;
  // In streaming mode written never exceeds declared, which allowance() relies on when it
  // subtracts.
  std::uint64_t declared = 0, written = 0;
  bool headSent = false;
  bool closeAfter = false;  // decided while the header was written

 private:
  // Runs once per answer: callers check headSent first, and commit() sets it.
  bool commit(std::string_view first, bool more);
  // Counts streamed bytes against the declared length; returns what may go out.
  std::uint64_t allowance(std::uint64_t n, bool& excess);
  // The first bytes of a file piece to sniff its type from, when no type was set.
  std::string sniffHead(files::File& file, std::uint64_t offset, std::uint64_t length) const;

  Connection& c_;
  Headers headers_;
  int status_ = 0;
  std::string head_;
  std::string body_;
  std::string piece_;
  // Taken down when the fields are serialised, so commit() does not add a second Content-Type,
  // Date or Connection line.
  bool haveType_ = false, haveDate_ = false, saysClose_ = false;
};

// The buffer outlives single requests: bytes of a pipelined request that arrived early stay in it
// while the parser is replaced. All reading from and closing of the socket happens on the thread
// that runs this object; shutdown() can only shut the socket down.
class Connection {
 public:
  Connection(std::shared_ptr<ServerState> state, ConnEntry* entry, std::string remote)
      : state_(std::move(state)), entry_(entry), remote_(std::move(remote)), body_(*this), writer_(*this) {}

  void run();

  // Buffered input.
  std::string in;
  // Unread input lies in in[begin, end); what follows end is free space for the next receive.
  std::size_t begin = 0, end = 0;
  std::optional<RequestParser> parser;
  Request request;
  bool keepAlive = true;
  bool expectContinue = false;
  bool continueSent = false;
  // Set when the parser has reached the end of the message. Only then does the next byte belong to
  // a new request, so reuse depends on it.
  bool bodyDone = false;
  // The rest of the body cannot be read, but an answer can still be sent, unlike with broken.
  bool bodyFailed = false;
  bool broken = false;  // the client is gone or the stream is unusable
  bool isHead = false;
  bool http11 = true;
  std::string scratch;

  net::Socket socket() const { return entry_->socket; }
  ServerState& state() { return *state_; }
  // Reads more input; `timeoutMs` < 0 blocks. 1 data, 0 timeout, -1 end or failure.
  int fill(int timeoutMs);
  Result<std::size_t> readBody(char* out, std::size_t size);
  // Throws away up to the limit of a body left unread; true when it ended.
  bool discardBody();
  bool send(std::string_view a, std::string_view b = {}, bool more = false) {
    if (broken) return false;
    if (!net::sendAll(socket(), a, b, more)) broken = true;
    return !broken;
  }

 private:
  enum class HeaderResult { ready, close, tooLarge, malformed };
  HeaderResult readHeader(bool first, Clock::time_point connected);
  bool markActive();
  bool markIdle();
  void answerError(int status, std::string_view text);
  void serveOne();
  void closeConnection(bool linger);

  std::shared_ptr<ServerState> state_;
  ConnEntry* entry_;
  std::string remote_;
  BodyReader body_;
  Writer writer_;
};

Result<std::size_t> BodyReader::read(char* out, std::size_t size) { return c_.readBody(out, size); }

// The caller must not keep pointers into the buffer across this call, because its contents may
// move.
int Connection::fill(int timeoutMs) {
  if (begin == end) begin = end = 0;
  if (end == in.size()) {
    if (begin > 0) {
      // Space at the front is regained before growing. With begin 60000 and end 65536 in a
      // 65536-byte buffer, 5536 bytes move down and 60000 become free.
      std::memmove(in.data(), in.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    } else {
      // Doubling needs a buffer that is not empty, which run() ensures by sizing it before the
      // first read. The callers' checks on unparsed bytes keep the growth bounded.
      in.resize(in.size() * 2);
    }
  }
  if (timeoutMs >= 0) {
    const int ready = net::waitReadable(socket(), timeoutMs);
    if (ready == 0) return 0;
    if (ready < 0) return -1;
  }
  const long n = net::receive(socket(), in.data() + end, in.size() - end);
  // Zero means that the client has ended its side; it is treated like a failure because more input
  // was needed.
  if (n <= 0) return -1;
  end += static_cast<std::size_t>(n);
  return 1;
}

// False means that shutdown() has already shut the socket down, and the caller has to give the
// connection up.
bool Connection::markActive() {
  std::lock_guard lock(state_->mu);
  if (entry_->closing) return false;
  entry_->phase = ConnEntry::Phase::active;
  return true;
}

// Also refuses once shutdown has begun. Shutdown goes through the list once, so a connection
// turning idle after that would wait for a request without limit.
bool Connection::markIdle() {
  std::lock_guard lock(state_->mu);
  if (entry_->closing || state_->shuttingDown) return false;
  entry_->phase = ConnEntry::Phase::idle;
  return true;
}

// For the first request the time limit runs from the moment the thread began; for later ones it
// starts when input is there, so waiting between requests does not count.
Connection::HeaderResult Connection::readHeader(bool first, Clock::time_point connected) {
  Clock::time_point started = connected;
  if (!first) {
    // Pipelined bytes already in the buffer skip the idle phase, and the connection stays active.
    if (begin == end) {
      // Between requests there is no limit; shutdown closes the connection here.
      if (!markIdle()) return HeaderResult::close;
      if (net::waitReadable(socket(), -1) < 0) return HeaderResult::close;
      if (!markActive()) return HeaderResult::close;
    }
    started = Clock::now();
  }
  const Clock::time_point deadline = started + state_->options.headerTimeout;
  const std::size_t limit = state_->options.maxHeaderBytes;
  for (;;) {
    if (end > begin) {
      beast::error_code ec;
      // Bytes the parser does not consume stay in the buffer and are offered again together with
      // what arrives next.
      const std::size_t used = parser->put(boost::asio::const_buffer(in.data() + begin, end - begin), ec);
      begin += used;
      if (!ec && parser->is_header_done()) return HeaderResult::ready;
      if (ec == bhttp::error::header_limit) return HeaderResult::tooLarge;
      if (ec && ec != bhttp::error::need_more) return HeaderResult::malformed;
      // Covers bytes the parser has not consumed, such as an unfinished line; the allowance is the
      // one run() gives the parser's own limit.
      if (end - begin > limit + 4096) return HeaderResult::tooLarge;
    }
    // Recomputed from a fixed deadline on each round, so a client sending one byte at a time does
    // not gain a new limit with each byte.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return HeaderResult::close;
    // True only until the first bytes arrive. Later begin or end is non-zero, so the switch from
    // fresh to active happens once.
    const bool hadNothing = first && begin == 0 && end == 0;
    // The cap keeps the milliseconds within int, however long the configured limit is.
    const int got = fill(static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (got <= 0) return HeaderResult::close;
    if (hadNothing && !markActive()) return HeaderResult::close;
  }
}

// Blocks until at least one byte can be delivered, the body ends or reading fails. It returns 0 at
// the end of the body, and returns early with fewer than size bytes instead of waiting to fill the
// caller's buffer.
Result<std::size_t> Connection::readBody(char* out, std::size_t size) {
  if (size == 0 || bodyDone) return std::size_t{0};
  if (bodyFailed) return failure("http: invalid Read on closed Body");
  // The interim answer goes out at the first read, so a handler that refuses a request without
  // reading does not ask the client for the body.
  if (expectContinue && !continueSent) {
    // Once the final header is out, no 100 may follow it. The read gives 0, while bodyDone stays
    // false so that the connection is not reused.
    if (writer_.headSent) return std::size_t{0};
    continueSent = true;
    if (!send("HTTP/1.1 100 Continue\r\n\r\n")) {
      bodyFailed = true;
      return failure("unexpected EOF");
    }
  }
  RequestParser& p = *parser;
  p.out = out;
  p.room = size;
  p.taken = 0;
  // Counts parser calls in a row that consumed nothing; after the second one new input is needed.
  int idle = 0;
  for (;;) {
    if (end > begin) {
      beast::error_code ec;
      const std::size_t used = p.put(boost::asio::const_buffer(in.data() + begin, end - begin), ec);
      begin += used;
      if (ec && ec != bhttp::error::need_more) {
        // The handler still answers; the connection closes after it.
        bodyFailed = true;
        // Chunk errors get a fixed text that handlers can pass on; other errors carry the parser's
        // message.
        return failure(ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension
                           ? "http: malformed chunked encoding"
                           : "http: " + ec.message());
      }
      if (p.is_done()) {
        bodyDone = true;
        break;
      }
      // The caller's buffer is full. What remains of the body stays in the input buffer for the
      // next call.
      if (p.room == 0) break;
      if (!ec && used > 0) {
        idle = 0;
        continue;
      }
      if (!ec && ++idle < 2) continue;  // a state change that consumed nothing
    }
    // Hands over what is there before blocking, so a handler can work on a body while it is still
    // arriving.
    if (p.taken > 0) break;
    // The parser waits for the end of a chunk line or of the trailer, which
    // may not grow without bound.
    if (end - begin > state_->options.maxHeaderBytes + 4096) {
      bodyFailed = true;
      return failure("http: chunk line or trailer too long");
    }
    // The client ended in the middle of the body, so broken is set too and nothing more is sent.
    if (fill(-1) <= 0) {
      bodyFailed = true;
      broken = true;
      return failure("unexpected EOF");
    }
    idle = 0;
  }
  // The caller's buffer may be gone after the return, so the parser must not keep a pointer to it.
  p.out = nullptr;
  return p.taken;
}

bool Connection::discardBody() {
  if (bodyDone) return true;
  if (bodyFailed) return false;
  if (expectContinue && !continueSent) return false;  // the client waits for our word
  if (scratch.size() < 16384) scratch.resize(16384);
  std::size_t total = 0;
  // The limit is checked between reads of at most 16384 bytes. Sixteen full reads make exactly
  // 262144 and allow a seventeenth, so up to 278528 bytes may be thrown away.
  while (total <= kDiscardLimit) {
    auto n = readBody(scratch.data(), scratch.size());
    if (!n) return false;
    // Zero alone does not prove the end of the body, so the flag decides.
    if (*n == 0) return bodyDone;
    total += *n;
  }
  return bodyDone;
}

// Bypasses the writer, for requests that never reach the handler. No length is sent, so the end of
// the connection marks the end of the text and callers must close afterwards.
void Connection::answerError(int status, std::string_view text) {
  std::string answer = "HTTP/1.1 ";
  answer += std::to_string(status);
  answer += ' ';
  // Only codes listed in reasonPhrase() may be passed, since a null pointer cannot be appended.
  answer += reasonPhrase(status);
  answer += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  answer += text;
  send(answer);
}

void Connection::closeConnection(bool linger) {
  const net::Socket s = socket();
  if (linger && !broken) {
    // Read what the client still sends for a while so that the answer is not
    // lost to a reset, then close.
    net::shutdownWrite(s);
    // One deadline covers the whole loop, so a client that keeps sending cannot hold the thread
    // longer by doing so.
    const auto until = Clock::now() + kLingerTime;
    char sink[16384];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0 || net::waitReadable(s, static_cast<int>(left)) <= 0) break;
      if (net::receive(s, sink, sizeof sink) <= 0) break;
    }
  }
  net::closeSocket(s);
}

void Connection::run() {
  currentServer = state_.get();
  in.resize(kReadSize);
  const Clock::time_point connected = Clock::now();
  bool first = true;
  bool linger = false;
  for (;;) {
    // A parser handles one message, so each request gets a new one; unread input is in the
    // connection's buffer and is not lost.
    parser.emplace();
    // Beast takes the limit as a 32-bit number, hence the cap before the cast.
    parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(state_->options.maxHeaderBytes + 4096,
                                                                           0xFFFFFFFFu)));
    // Beast would otherwise apply its default size limit and fail large bodies.
    parser->body_limit(boost::none);
    // Makes the parser stop after the header, leaving the body in the buffer until the handler
    // reads it.
    parser->eager(false);
    request = Request{};
    parser->request = &request;
    const HeaderResult got = readHeader(first, connected);
    first = false;
    if (got == HeaderResult::close) break;
    if (got == HeaderResult::tooLarge) {
      answerError(431, "431 Request Header Fields Too Large");
      linger = true;
      break;
    }
    if (got == HeaderResult::malformed) {
      answerError(400, "400 Bad Request");
      linger = true;
      break;
    }
    serveOne();
    if (broken) break;
    if (!keepAlive || writer_.closeAfter || request.closeAfter || !bodyDone || state_->stopping()) {
      // Lingering is worthwhile only if the client may still be sending: the body was not
      // finished, or input beyond this request has already arrived.
      linger = !bodyDone || end > begin;
      break;
    }
  }
  {
    // From here on shutdown leaves the socket alone: its number may be
    // reused as soon as it is closed.
    std::lock_guard lock(state_->mu);
    // Set before the socket is closed, in its own locked step, because lingering may take a while
    // and must not hold the mutex.
    entry_->closing = true;
  }
  closeConnection(linger);
  {
    std::lock_guard lock(state_->mu);
    // Removed only after the socket is closed, so an empty list means that no connection holds its
    // socket any more.
    state_->conns.remove(entry_);
  }
  state_->changed.notify_all();
}

void Connection::serveOne() {
  RequestParser& p = *parser;
  http11 = p.version >= 11;
  keepAlive = p.keep_alive();
  isHead = request.method == "HEAD";
  expectContinue = false;
  continueSent = false;
  // Without a body the parser is already done here, and reads return 0 at once.
  bodyDone = p.is_done();
  bodyFailed = false;

  // Host: the header, or the authority of an absolute-form target.
  const std::vector<std::string_view> hosts = request.headers.values("Host");
  if (hosts.size() > 1) {
    answerError(400, "400 Bad Request: too many Host headers");
    keepAlive = false;
    return;
  }
  // HTTP/1.0 clients may leave Host out; the host is then empty unless the target names one.
  if (http11 && hosts.empty()) {
    answerError(400, "400 Bad Request: missing required Host header");
    keepAlive = false;
    return;
  }
  std::string absoluteHost;
  if (!parseTarget(request.target, request, &absoluteHost)) {
    answerError(400, "400 Bad Request");
    keepAlive = false;
    return;
  }
  // The authority in an absolute target takes precedence over the Host header.
  request.host = !absoluteHost.empty() ? absoluteHost : (hosts.empty() ? std::string() : std::string(hosts[0]));

  const std::string_view expect = request.headers.get("Expect");
  if (!expect.empty()) {
    if (!equalsNoCase(expect, "100-continue")) {
      answerError(417, "417 Expectation Failed");
      keepAlive = false;
      return;
    }
    // Waiting for a 100 makes sense only for HTTP/1.1 with a body still to come.
    expectContinue = http11 && !bodyDone;
  }

  request.remoteAddress = remote_;
  request.body = &body_;
  std::optional<Context> context;
  if (state_->options.requestTimeout.count() > 0) context.emplace(state_->options.requestTimeout);
  else context.emplace();
  context->watchPeer(socket());
  request.context = &*context;

  writer_.reset();
  try {
    state_->handler(request, writer_);
  } catch (...) {
    // A handler that throws gets a plain 500 if nothing was sent yet.
    if (!writer_.headSent) {
      // Drops whatever the handler had set or buffered, so its half-built answer does not mix with
      // the error.
      writer_.reset();
      plainError(writer_, 500, "500 Internal Server Error");
    }
    // Set after the reset, which would clear it. If part of the answer was already sent, closing
    // is the only way left to end it.
    writer_.closeAfter = true;
  }
  context->cancel();
  writer_.finish();
  // The context lives on this stack frame, while the request stays in the connection after the
  // return.
  request.context = nullptr;
}

// The writer serves all requests of a connection, so state left from the previous answer would
// leak into the next. The piece buffer may stay as it is, since it is resized before each use.
void Writer::reset() {
  headers_ = Headers{};
  status_ = 0;
  streaming = false;
  declared = written = 0;
  headSent = false;
  closeAfter = false;
  haveType_ = haveDate_ = saysClose_ = false;
  head_.clear();
  body_.clear();
}

void Writer::writeHeader(int status) {
  // The first status wins; later calls change nothing, and fields set afterwards are not sent.
  if (status_ != 0) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  head_.assign(c_.http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  char code[8];
  std::snprintf(code, sizeof code, "%03d ", status);
  head_ += code;
  if (const char* reason = reasonPhrase(status)) head_ += reason;
  else head_ += "status code " + std::to_string(status);
  head_ += "\r\n";
  const std::string_view length = headers_.get("Content-Length");
  if (!length.empty()) {
    std::uint64_t n = 0;
    bool ok = true;
    for (const char ch : length) {
      // The bound is checked before multiplying, so n * 10 + 9 still fits into 64 bits.
      if (ch < '0' || ch > '9' || n > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (ok) {
      streaming = true;
      declared = n;
    } else {
      // An unusable length is dropped and the answer is buffered; commit() then states the real
      // size without a duplicate field.
      headers_.remove("Content-Length");
    }
  }
  for (const auto& [name, value] : headers_.fields()) {
    // A 304 may state the length of the content it stands for, while 1xx and 204 answers must not
    // carry the field.
    if (!bodyAllowed(status) && status != 304 && equalsNoCase(name, "Content-Length")) continue;
    appendField(head_, name, value);
  }
  haveType_ = headers_.has("Content-Type");
  haveDate_ = headers_.has("Date");
  saysClose_ = hasToken(headers_.get("Connection"), "close");
}

bool Writer::commit(std::string_view first, bool more) {
  headSent = true;
  // A body left unread is read away now, or the connection closes after this answer.
  if (c_.request.closeAfter) closeAfter = true;
  else if (!c_.bodyDone && !c_.discardBody()) closeAfter = true;
  // Sniffing needs some bytes, so an empty answer goes out without a type unless the handler set
  // one.
  if (!haveType_ && bodyAllowed(status_) && !first.empty()) appendField(head_, "Content-Type", sniffContentType(first));
  if (!haveDate_) {
    head_ += "Date: ";
    head_ += currentDate();
    head_ += "\r\n";
  }
  // A buffered answer is complete at this point, so its size is final. For HEAD with nothing
  // written no length is stated, as the handler may just have skipped the body.
  if (!streaming && bodyAllowed(status_) && (!c_.isHead || !body_.empty())) {
    head_ += "Content-Length: ";
    head_ += std::to_string(body_.size());
    head_ += "\r\n";
  }
  // Has to be settled before the header ends, because the client learns of the close from the line
  // added below.
  if (saysClose_ || !c_.keepAlive || c_.request.closeAfter || c_.state().stopping()) closeAfter = true;
  if (closeAfter) {
    if (!saysClose_) head_ += "Connection: close\r\n";
  } else if (!c_.http11) {
    // HTTP/1.0 closes by default, so keeping the connection must be said explicitly.
    head_ += "Connection: keep-alive\r\n";
  }
  head_ += "\r\n";
  // The data passed in has served for sniffing only and is not sent.
  if (c_.isHead || !bodyAllowed(status_)) return c_.send(head_);
  return c_.send(head_, first, more);
}

std::uint64_t Writer::allowance(std::uint64_t n, bool& excess) {
  excess = false;
  if (!streaming) return n;
  // With 10 declared and 8 written, a request for 5 gets 2 and reports an excess; written then
  // stands at 10.
  const std::uint64_t left = declared - written;
  if (n > left) {
    excess = true;
    n = left;
  }
  written += n;
  return n;
}

bool Writer::write(std::string_view data) {
  if (status_ == 0) writeHeader(200);
  if (c_.broken) return false;
  if (!bodyAllowed(status_)) return data.empty();
  if (!streaming) {
    body_.append(data);
    return true;
  }
  bool excess;
  // Bytes beyond the declared length would be read by the client as the start of the next answer.
  data = data.substr(0, static_cast<std::size_t>(allowance(data.size(), excess)));
  if (c_.isHead) {
    if (!headSent) commit(data, false);
    return !excess;
  }
  // The permitted part is sent even when there is too much; the result then still tells the
  // handler that not everything went out.
  const bool ok = headSent ? c_.send(data) : commit(data, false);
  return ok && !excess;
}

std::string Writer::sniffHead(files::File& file, std::uint64_t offset, std::uint64_t length) const {
  if (haveType_) return {};
  std::string head(512, '\0');
  auto got = file.readAt(head.data(), head.size(), offset);
  // The read may reach beyond the requested piece, so the sample is cut to its length: a 100-byte
  // range is judged by 100 bytes, not 512. A failed read gives an empty sample.
  head.resize(got ? std::min<std::size_t>(*got, static_cast<std::size_t>(length)) : 0);
  return head;
}

bool Writer::writeFile(files::File& file, std::uint64_t offset, std::uint64_t length) {
  if (status_ == 0) writeHeader(200);
  if (c_.broken) return false;
  if (!bodyAllowed(status_)) return length == 0;
  bool excess;
  // HEAD counts the bytes and sends the header but does not read the file, except for a sample
  // when the type is unknown.
  if (streaming && c_.isHead) {
    length = allowance(length, excess);
    if (!headSent) {
      const std::string sniff = sniffHead(file, offset, length);
      commit(sniff, false);
    }
    return !excess;
  }
  if (!streaming || length <= kInlineFile) {
    // Small pieces (and buffered answers) go through memory.
    std::string& piece = piece_;
    bool ok = true;
    while (length > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kReadSize));
      piece.resize(want);
      auto got = file.readAt(piece.data(), want, offset);
      // The file ended before the promised length, or could not be read; the rest cannot be made
      // up.
      if (!got || *got == 0) return false;
      piece.resize(*got);
      // write() does the counting against the declared length, so this path must not call
      // allowance() as well.
      ok = write(piece) && ok;
      if (!ok) return false;
      offset += *got;
      length -= *got;
    }
    return ok;
  }
  // Large pieces bypass write(), so their bytes are counted here, before the send.
  length = allowance(length, excess);
  if (!headSent) {
    const std::string sniff = sniffHead(file, offset, length);
    // The header goes out with the first piece of the file.
    if (!haveType_ && bodyAllowed(status_)) {
      // commit() gets no data to sniff from on this path, so the type is added beforehand and
      // marked as present.
      haveType_ = true;
      appendField(head_, "Content-Type", sniffContentType(sniff));
    }
    if (!commit({}, true)) return false;
  }
  if (c_.broken) return false;
  if (!net::sendFile(c_.socket(), file, offset, length)) {
    // An unknown part of the piece may have gone out, so nothing sent afterwards would line up
    // with the declared length.
    c_.broken = true;
    return false;
  }
  return !excess;
}

void Writer::finish() {
  // A handler that wrote nothing at all produces an empty 200 answer.
  if (status_ == 0) writeHeader(200);
  if (!headSent) {
    if (streaming) commit({}, false);
    else commit(body_, false);
  }
  // A streamed answer shorter than it said cannot be continued.
  if (streaming && written < declared && !c_.isHead) closeAfter = true;
}

}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<ServerState> state = std::make_shared<ServerState>();
};

HttpServer::HttpServer(Listener listener, Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->state->listener = std::move(listener);
  impl_->state->handler = std::move(handler);
  impl_->state->options = options;
}

HttpServer::~HttpServer() {
  bool started;
  {
    std::lock_guard lock(impl_->state->mu);
    started = impl_->state->shuttingDown;
  }
  // Without grace the call does not wait for busy handlers. Their threads keep the state, and the
  // handler in it, alive through their own pointer.
  if (!started) shutdown(std::chrono::milliseconds(0));
}

// Blocks until shutdown() stops the acceptor or accepting fails. The listener is closed on the way
// out, so a server can serve only once.
Result<void> HttpServer::serve() {
  std::shared_ptr<ServerState> state = impl_->state;
  std::unique_ptr<net::Acceptor> acceptor;
  {
    std::lock_guard lock(state->mu);
    if (state->shuttingDown) return {};
    if (!state->listener.valid()) return failure("http: Server closed");
    acceptor = std::make_unique<net::Acceptor>(state->listener.native());
    // Published under the same lock as the check above, so a shutdown either is seen here or finds
    // the acceptor to stop.
    state->acceptor = acceptor.get();
    state->serving = true;
  }
  Result<void> result;
  for (;;) {
    std::string remote;
    Error error;
    const net::Socket s = acceptor->accept(remote, error);
    if (s == net::kNoSocket) {
      // No socket and no message means that the acceptor was stopped, which counts as a normal
      // end.
      if (!error.message.empty()) result = error;
      break;
    }
    auto* entry = new ConnEntry;
    entry->socket = s;
    {
      std::lock_guard lock(state->mu);
      // A socket may be accepted just as shutdown begins. It is closed here and never listed, so
      // shutdown does not wait for it.
      if (state->shuttingDown) {
        delete entry;
        net::closeSocket(s);
        break;
      }
      // Listed before the thread starts, so that shutdown() can find the connection from the
      // beginning.
      state->conns.push_back(entry);
    }
    try {
      std::thread([state, entry, remote = std::move(remote)]() mutable {
        // Declared outside the try block, so the entry is still valid in the catch handler and is
        // freed last.
        std::unique_ptr<ConnEntry> owned(entry);
        try {
          Connection connection(state, entry, std::move(remote));
          connection.run();
        } catch (...) {
          // Out of memory or the like: give the connection up.
          {
            std::lock_guard lock(state->mu);
            state->conns.remove(entry);
          }
          net::closeSocket(entry->socket);
          state->changed.notify_all();
        }
      }).detach();
    } catch (...) {
      // No thread to serve it: drop the connection.
      {
        std::lock_guard lock(state->mu);
        // The entry must leave the list before it is deleted, or shutdown() would follow a
        // dangling pointer.
        state->conns.remove(entry);
      }
      net::closeSocket(s);
      delete entry;
    }
  }
  {
    std::lock_guard lock(state->mu);
    state->serving = false;
    // Cleared under the lock before the acceptor is destroyed at the return, so shutdown() cannot
    // stop one that no longer exists.
    state->acceptor = nullptr;
    state->listener.close();
  }
  state->changed.notify_all();
  return result;
}

void HttpServer::shutdown(std::chrono::milliseconds grace) {
  std::shared_ptr<ServerState> state = impl_->state;
  // Both waits below share this deadline, so together they take no longer than the grace period.
  const auto deadline = Clock::now() + grace;
  const bool fromHandler = currentServer == state.get();
  std::unique_lock lock(state->mu);
  if (!state->shuttingDown) {
    state->shuttingDown = true;
    if (state->acceptor != nullptr) state->acceptor->stop();
  }
  // Serving ends first; it closes the listener on its way out.
  state->changed.wait_until(lock, deadline, [&] { return !state->serving; });
  // Closes a listener that was never served, and does nothing while serve() is still on its way
  // out.
  if (!state->serving) state->listener.close();
  // Connections waiting for a request are closed now; busy ones close
  // themselves when their answer is done.
  for (ConnEntry* entry : state->conns) {
    if (entry->phase != ConnEntry::Phase::active && !entry->closing) {
      entry->closing = true;
      // Only wakes the thread blocked on the socket; the thread itself closes it, which keeps the
      // number from being reused under it.
      net::shutdownBoth(entry->socket);
    }
  }
  // A handler that shuts the server down does not wait for itself.
  const std::size_t own = fromHandler ? 1 : 0;
  state->changed.wait_until(lock, deadline, [&] { return state->conns.size() <= own; });
}

}  // namespace kovira::http
