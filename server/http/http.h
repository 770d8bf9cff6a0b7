// The service's view of HTTP: requests with a streaming body and a
// cancellation context, a response writer in the style of a net/http handler,
// and the handler type that the server calls once per request. No Beast or
// Asio type appears here, so every unit can include it cheaply.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/reader.h"

namespace kovira::files {
class File;
struct FileInfo;
}

namespace kovira::http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of `name`, or empty text.
  std::string_view get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const;
  void set(std::string name, std::string value);  // replaces every earlier value
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;      // as sent, case kept
  std::string target;      // request target as sent
  std::string path;        // percent-decoded path of the target
  std::string rawQuery;    // the query after '?', undecoded
  std::string host;        // Host header, or the host of an absolute-form target
  Headers headers;
  Reader* body = nullptr;  // never null while a handler runs; chunked bodies arrive decoded
  Context* context = nullptr;  // never null while a handler runs
  std::string remoteAddress;

  // Set by a body reader that hit its limit: the connection closes after the answer.
  bool closeAfter = false;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status line and headers (once; later calls are ignored). With a
  // "Content-Length" header the body is streamed; without one it is buffered
  // until the handler returns and then sent with its length.
  virtual void writeHeader(int status) = 0;
  // Body bytes; writes the header with 200 first when not yet sent. False once the client is gone.
  virtual bool write(std::string_view data) = 0;
  // `length` bytes of `file` from `offset`, without reading them through user space where possible.
  virtual bool writeFile(files::File& file, std::uint64_t offset, std::uint64_t length) = 0;
  virtual bool headerSent() const = 0;
  virtual int status() const = 0;  // 0 until writeHeader
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// The plain-text error answer: drops "Content-Length", sets "Content-Type" to
// "text/plain; charset=utf-8" and "X-Content-Type-Options" to "nosniff",
// sends `status`, and writes `message` followed by one line feed.
void plainError(ResponseWriter& w, int status, std::string_view message);

// HTTP date form of a UTC time in seconds since the epoch ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string httpDate(std::int64_t unixSeconds);

// Percent-decoding: every '%' must start a two-digit escape (else false);
// with `plusIsBlank` (form decoding) '+' stands for a blank.
bool percentDecode(std::string_view in, std::string& out, bool plusIsBlank);
// The first value of query parameter `name` (form decoding: '+' is a blank), or empty text.
std::string queryValue(std::string_view rawQuery, std::string_view name);
// Query-component escaping: A-Z a-z 0-9 - . _ ~ stay, a blank becomes '+', every other byte %XX.
std::string queryEscape(std::string_view text);

// Content type of a file name by its extension from the service's fixed table; empty when unknown.
std::string typeByExtension(std::string_view name);
// Content type sniffed from the first bytes of a content (at most 512 are looked at).
std::string sniffContentType(std::string_view head);

// Answers a file's content: content type by `name`'s extension else sniffed,
// "Accept-Ranges: bytes", "Last-Modified" and conditional requests on the
// file's modification time when `withModTime`, one satisfiable range 206,
// several ranges the whole content with 200, unsatisfiable 416; HEAD gets the
// headers only. The file is streamed, never read whole; `info` is its own.
void serveFile(const Request& r, ResponseWriter& w, std::string_view name, files::File& file,
               const files::FileInfo& info, bool withModTime = true);
// The same for content held in memory (the HTML page); never a modification time.
void serveBytes(const Request& r, ResponseWriter& w, std::string_view name, std::string_view content);
// Opens `path` and serves it as serveFile does; a file that cannot be opened
// gives 404 "404 page not found" (missing), 403 "403 Forbidden" (access
// denied) or 500 "500 Internal Server Error"; a folder is never listed (404).
void servePath(const Request& r, ResponseWriter& w, const std::string& path);

}  // namespace kovira::http
