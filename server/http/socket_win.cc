// Windows sockets for the HTTP server: WSAPoll, recv, WSASend, hang-up
// detection and readying a connection that the event loop accepted.
#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cerrno>
#include <vector>

#include "files/files.h"
#include "http/socket.h"

namespace kovira::http::net {

int waitReadable(Socket s, int timeoutMs) {
  WSAPOLLFD p{static_cast<SOCKET>(s), POLLRDNORM, 0};
  int rc = WSAPoll(&p, 1, timeoutMs);
  if (rc > 0) return 1;
  if (rc == 0) return 0;
  return -1;
}

namespace {

// Waits until `s` may be written to again.
bool waitWritable(Socket s) {
  WSAPOLLFD p{static_cast<SOCKET>(s), POLLWRNORM, 0};
  return WSAPoll(&p, 1, -1) > 0;
}

}  // namespace

long receive(Socket s, char* out, std::size_t size) {
  // recv takes an int, so a larger size is capped at 1 GiB: asked for 3 GiB, it reads at most 1
  // GiB, which callers must accept as a short read anyway.
  int want = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
  for (;;) {
    int n = ::recv(static_cast<SOCKET>(s), out, want, 0);
    if (n != SOCKET_ERROR) return static_cast<long>(n);
    if (WSAGetLastError() != WSAEWOULDBLOCK || waitReadable(s, -1) <= 0) return -1;
  }
}

long receiveWithin(Socket s, char* out, std::size_t size, int timeoutMs) {
  // Winsock has no per-call non-blocking flag for recv, so the wait comes first; when bytes are
  // already there it returns at once.
  const int ready = waitReadable(s, timeoutMs);
  if (ready == 0) return kTimedOut;
  if (ready < 0) return -1;
  return receive(s, out, size);
}

bool sendAll(Socket s, std::string_view a, std::string_view b, bool) {
  while (!a.empty() || !b.empty()) {
    WSABUF parts[2];
    DWORD count = 0;
    if (!a.empty()) parts[count++] = {static_cast<ULONG>(a.size()), const_cast<char*>(a.data())};
    if (!b.empty()) parts[count++] = {static_cast<ULONG>(b.size()), const_cast<char*>(b.data())};
    DWORD sent = 0;
    if (WSASend(static_cast<SOCKET>(s), parts, count, &sent, 0, nullptr, nullptr) != 0) {
      // Would-block means nothing was taken, so the views are unchanged and the same parts are
      // built again.
      if (WSAGetLastError() == WSAEWOULDBLOCK && waitWritable(s)) continue;
      return false;
    }
    // With 10 bytes in `a`, 20 in `b` and 4 sent, fromA is 4: `a` keeps 6 and `b` loses none.
    const std::size_t fromA = sent < a.size() ? sent : a.size();
    a.remove_prefix(fromA);
    b.remove_prefix(sent - fromA);
  }
  return true;
}

bool sendFile(Socket s, files::File& file, std::uint64_t offset, std::uint64_t length) {
  std::vector<char> buffer(64 * 1024);
  while (length > 0) {
    const std::size_t want = length < buffer.size() ? static_cast<std::size_t>(length) : buffer.size();
    auto got = file.readAt(buffer.data(), want, offset);
    // A read of 0 bytes means the file is shorter than the range asked for; without this test the
    // loop would never end.
    if (!got || *got == 0) return false;
    if (!sendAll(s, std::string_view(buffer.data(), *got))) return false;
    offset += *got;
    length -= *got;
  }
  return true;
}

void makeBlocking(Socket s) {
  // FIONBIO takes 0 for blocking and any other value for non-blocking.
  u_long blocking = 0;
  ::ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &blocking);
}

void shutdownRead(Socket s) { ::shutdown(static_cast<SOCKET>(s), SD_RECEIVE); }
void shutdownBoth(Socket s) { ::shutdown(static_cast<SOCKET>(s), SD_BOTH); }
void shutdownWrite(Socket s) { ::shutdown(static_cast<SOCKET>(s), SD_SEND); }
void closeSocket(Socket s) { ::closesocket(static_cast<SOCKET>(s)); }

bool peerGone(Socket s) {
  WSAPOLLFD p{static_cast<SOCKET>(s), POLLRDNORM, 0};
  if (WSAPoll(&p, 1, 0) <= 0) return false;
  // Tested before the peek, so that a connection already reported as failed or hung up is not read
  // from.
  if (p.revents & (POLLHUP | POLLERR)) return true;
  // MSG_PEEK leaves the byte in the queue, so a body or a next request that the client has already
  // sent is not lost to the check.
  char byte;
  // Readable with nothing to read means the client closed its side.
  return (p.revents & POLLRDNORM) && ::recv(static_cast<SOCKET>(s), &byte, 1, MSG_PEEK) == 0;
}

void prepareAccepted(Socket s) {
  // A child process that inherited the handle would keep the connection open after closeSocket
  // here.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  BOOL one = TRUE;
  ::setsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

}  // namespace kovira::http::net
