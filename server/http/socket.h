// Thin blocking-socket layer under the HTTP server, one implementation per
// platform, so that the connection logic stays portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kovira::files {
class File;
}

namespace kovira::http::net {

using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

// Waits until `s` is readable (or hung up). `timeoutMs` < 0 waits without
// limit. 1 readable, 0 timed out, -1 failed.
int waitReadable(Socket s, int timeoutMs);
// Reads what is there (blocking): the count, 0 at end of stream, -1 on failure.
long receive(Socket s, char* out, std::size_t size);
// Sends every byte of `a` then `b` with as few system calls as possible;
// `more` tells the kernel that more data follows at once.
bool sendAll(Socket s, std::string_view a, std::string_view b = {}, bool more = false);
// Sends `length` bytes of `file` from `offset`.
bool sendFile(Socket s, files::File& file, std::uint64_t offset, std::uint64_t length);
void shutdownRead(Socket s);
void shutdownBoth(Socket s);
void shutdownWrite(Socket s);
void closeSocket(Socket s);

// Accepts connections on a listening socket until stopped from another thread.
class Acceptor {
 public:
  explicit Acceptor(Socket listener);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // The next connection (close-on-exec, no delay), or kNoSocket once stopped
  // or on a failure (`error` set, empty when stopped).
  Socket accept(std::string& remote, Error& error);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovira::http::net
