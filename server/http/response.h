// The response writer handed to handlers: status line and header fields,
// buffered or streamed bodies, file pieces by the socket's own file send.
// It reaches its connection only through the narrow Exchange interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.h"

namespace kovira::http {

// What the response writer needs of the connection it answers on.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Sends `a` then `b`; `more` tells the kernel that more follows at once. False once the client is gone.
  virtual bool send(std::string_view a, std::string_view b = {}, bool more = false) = 0;
  virtual bool sendFile(files::File& file, std::uint64_t offset, std::uint64_t length) = 0;
  virtual bool gone() const = 0;
  // Reads away a request body the handler left unread; false when the
  // connection must close after this answer instead.
  virtual bool settleBody() = 0;
  // True when the connection closes after this answer whatever the answer says.
  virtual bool closing() const = 0;
};

class Writer final : public ResponseWriter {
 public:
  explicit Writer(Exchange& exchange) : x_(exchange) {}
  // Starts a new answer for a request of this version and method.
  void reset(bool http11, bool head);
  Headers& header() override { return headers_; }
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  bool writeFile(files::File& file, std::uint64_t offset, std::uint64_t length) override;
  bool headerSent() const override { return status_ != 0; }
  int status() const override { return status_; }
  // Sends what is still held once the handler has returned.
  void finish();
  // True once the status line went out.
  bool committed() const { return headSent_; }
  // True when the connection must close after this answer.
  bool closeAfter() const { return closeAfter_; }
  void setCloseAfter() { closeAfter_ = true; }

 private:
  bool commit(std::string_view first, bool more);
  // Counts streamed bytes against the declared length; returns what may go out.
  std::uint64_t allowance(std::uint64_t n, bool& excess);
  // The first bytes of a file piece to sniff its type from, when no type was set.
  std::string sniffHead(files::File& file, std::uint64_t offset, std::uint64_t length) const;

  Exchange& x_;
  Headers headers_;
  int status_ = 0;
  bool http11_ = true, head_ = false;
  bool streaming_ = false;
  std::uint64_t declared_ = 0, written_ = 0;
  bool headSent_ = false;
  bool closeAfter_ = false;  // decided while the header was written
  std::string headText_;
  std::string body_;
  std::string piece_;
  bool haveType_ = false, haveDate_ = false, saysClose_ = false;
};

}  // namespace kovira::http
