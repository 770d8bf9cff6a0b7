// One client connection: reads request heads within their time limit,
// streams request bodies to the handler, answers through the response writer,
// and says after each answer whether to wait for the next request or close.
// Runs on one of the server's threads with blocking socket calls; the server
// parks it between requests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/request_parser.h"
#include "http/response.h"
#include "http/server.h"
#include "http/socket.h"

namespace kovira::http {

// What a connection needs of the server that runs it.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual const ServerOptions& options() const = 0;
  virtual void handle(Request& r, ResponseWriter& w) = 0;
  // True once the server shuts down: answers close their connection.
  virtual bool stopping() const = 0;
  // How long the thread that served an answer waits for the next request
  // before the connection goes back to the server (ms; 0 hands it back at once).
  virtual int stayAfterAnswer() const = 0;
};

class Connection final : private Exchange {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Next { park, close, closeLingering };

  Connection(ConnectionHost& host, net::Socket socket, std::string remote);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the requests whose bytes are at hand (the first one's header limit
  // counts from the connection's start), until the input runs dry between
  // requests (park: wait for the next) or the connection is to close.
  Next serve();
  // Reads what the client still sends for a while so that the last answer is
  // not lost to a reset; the socket stays open.
  void linger();
  net::Socket socket() const { return socket_; }

 private:
  enum class HeaderResult { ready, close, tooLarge, malformed, unsupportedCoding };
  class BodyReader final : public Reader {
   public:
    explicit BodyReader(Connection& c) : c_(c) {}
    Result<std::size_t> read(char* out, std::size_t size) override { return c_.readBody(out, size); }

   private:
    Connection& c_;
  };

  // Exchange, for the response writer.
  bool send(std::string_view a, std::string_view b = {}, bool more = false) override;
  bool sendFile(files::File& file, std::uint64_t offset, std::uint64_t length) override;
  bool gone() const override { return broken_; }
  bool settleBody() override;
  bool closing() const override;

  // Reads more input; `timeoutMs` < 0 blocks. 1 data, 0 timeout, -1 end or failure.
  int fill(int timeoutMs);
  HeaderResult readHeader();
  Result<std::size_t> readBody(char* out, std::size_t size);
  // Throws away up to the limit of a body left unread; true when it ended.
  bool discardBody();
  void answerError(int status, std::string_view text);
  void serveOne();
  // Gives back the input buffer and the last request while the connection waits.
  void release();

  ConnectionHost& host_;
  net::Socket socket_;
  std::string remote_;
  Clock::time_point connected_;
  bool first_ = true;

  // Buffered input: bytes [begin_, end_) of in_ are unread.
  std::unique_ptr<char[]> in_;
  std::size_t size_ = 0, begin_ = 0, end_ = 0;

  std::optional<RequestParser> parser_;
  Request request_;
  bool keepAlive_ = true;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool bodyDone_ = false;
  bool bodyFailed_ = false;
  bool broken_ = false;  // the client is gone or the stream is unusable
  std::unique_ptr<char[]> scratch_;
  BodyReader body_{*this};
  Writer writer_{*this};
};

}  // namespace kovira::http
