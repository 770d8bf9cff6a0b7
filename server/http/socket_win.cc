// Windows sockets for the HTTP server: WSAPoll, recv, WSASend and
// TransmitFile; closing the listener ends a blocking accept.
#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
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

long receive(Socket s, char* out, std::size_t size) {
  int want = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
  int n = ::recv(static_cast<SOCKET>(s), out, want, 0);
  return n == SOCKET_ERROR ? -1 : static_cast<long>(n);
}

bool sendAll(Socket s, std::string_view a, std::string_view b, bool) {
  while (!a.empty() || !b.empty()) {
    WSABUF parts[2];
    DWORD count = 0;
    if (!a.empty()) parts[count++] = {static_cast<ULONG>(a.size()), const_cast<char*>(a.data())};
    if (!b.empty()) parts[count++] = {static_cast<ULONG>(b.size()), const_cast<char*>(b.data())};
    DWORD sent = 0;
    if (WSASend(static_cast<SOCKET>(s), parts, count, &sent, 0, nullptr, nullptr) != 0) return false;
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
    if (!got || *got == 0) return false;
    if (!sendAll(s, std::string_view(buffer.data(), *got))) return false;
    offset += *got;
    length -= *got;
  }
  return true;
}

void shutdownRead(Socket s) { ::shutdown(static_cast<SOCKET>(s), SD_RECEIVE); }
void shutdownBoth(Socket s) { ::shutdown(static_cast<SOCKET>(s), SD_BOTH); }
void shutdownWrite(Socket s) { ::shutdown(static_cast<SOCKET>(s), SD_SEND); }
void closeSocket(Socket s) { ::closesocket(static_cast<SOCKET>(s)); }

struct Acceptor::Impl {
  SOCKET listener = INVALID_SOCKET;
  std::atomic<bool> stopped{false};
};

Acceptor::Acceptor(Socket listener) : impl_(std::make_unique<Impl>()) {
  impl_->listener = static_cast<SOCKET>(listener);
}

Acceptor::~Acceptor() = default;

Socket Acceptor::accept(std::string& remote, Error& error) {
  error = {};
  for (;;) {
    if (impl_->stopped.load()) return kNoSocket;
    WSAPOLLFD p{impl_->listener, POLLRDNORM, 0};
    int rc = WSAPoll(&p, 1, 100);  // short waits so that stop() is seen promptly
    if (impl_->stopped.load()) return kNoSocket;
    if (rc <= 0) continue;
    sockaddr_in peer{};
    int size = sizeof peer;
    SOCKET fd = ::accept(impl_->listener, reinterpret_cast<sockaddr*>(&peer), &size);
    if (fd == INVALID_SOCKET) {
      const int err = WSAGetLastError();
      if (err == WSAECONNRESET || err == WSAEINTR || err == WSAEWOULDBLOCK) continue;
      error = Error{"accept: Windows socket error " + std::to_string(err), err};
      return kNoSocket;
    }
    // Sockets are not inherited by child processes.
    SetHandleInformation(reinterpret_cast<HANDLE>(fd), HANDLE_FLAG_INHERIT, 0);
    BOOL one = TRUE;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    remote = text;
    remote += ':';
    remote += std::to_string(ntohs(peer.sin_port));
    return static_cast<Socket>(fd);
  }
}

void Acceptor::stop() { impl_->stopped.store(true); }

}  // namespace kovira::http::net
