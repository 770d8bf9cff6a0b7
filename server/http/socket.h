// Thin socket layer under the HTTP server's connections (blocking calls,
// which also wait out a socket the event loop made non-blocking), one
// implementation per platform, so that the connection logic stays portable.
#pragma once

#include <cstddef>
#include <cstdint>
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
// As receive, but waits at most `timeoutMs` for bytes to come: kTimedOut when none did.
constexpr long kTimedOut = -2;
long receiveWithin(Socket s, char* out, std::size_t size, int timeoutMs);
// Sends every byte of `a` then `b` with as few system calls as possible;
// `more` tells the kernel that more data follows at once.
bool sendAll(Socket s, std::string_view a, std::string_view b = {}, bool more = false);
// Sends `length` bytes of `file` from `offset`.
bool sendFile(Socket s, files::File& file, std::uint64_t offset, std::uint64_t length);
void shutdownRead(Socket s);
void shutdownBoth(Socket s);
void shutdownWrite(Socket s);
void closeSocket(Socket s);

// True when the client hung up or the connection failed: the request's
// context watches this while its handler works.
bool peerGone(Socket s);

#if defined(_WIN32)
// Puts `s` back in blocking mode (the event loop's wait may have left it non-blocking).
void makeBlocking(Socket s);
// Readies a connection that the event loop's overlapped accept took: not
// inherited by child processes, no delay. It stays blocking.
void prepareAccepted(Socket s);
#else
enum class AcceptOutcome { accepted, none, retry, shortOfResources, failed };
// Takes one pending connection from a non-blocking listener (close-on-exec,
// blocking, no delay): `none` when nothing is pending, `retry` after a
// connection that went away before it was taken, `shortOfResources` when
// descriptors or memory ran out (try again later), `failed` with `error` set.
AcceptOutcome acceptOne(Socket listener, Socket& accepted, std::string& remote, Error& error);
#endif

}  // namespace kovira::http::net
