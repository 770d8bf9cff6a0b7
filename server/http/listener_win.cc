// The loopback listener on Windows: not inherited by child processes,
// exclusive use of the address, overlapped so that the server's event loop
// can accept on it through its completion port.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mutex>
#include <string>

#include "common/wide.h"
#include "http/server.h"

namespace kovira::http {
namespace {

std::string socketErrorText(int code) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = narrow(text);
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  if (out.empty()) out = "Windows socket error " + std::to_string(code);
  return out;
}

Unexpected socketFailure(const std::string& prefix) {
  const int code = WSAGetLastError();
  return failure(prefix + socketErrorText(code), code);
}

}  // namespace

Listener::~Listener() { close(); }

Listener::Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    port_ = other.port_;
    other.fd_ = -1;
  }
  return *this;
}

Result<Listener> Listener::bind(std::uint16_t port) {
  static std::once_flag started;
  // Winsock must be started before the first socket call; the once flag keeps this to one start
  // per process, even when threads bind together.
  std::call_once(started, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  const std::string address = "127.0.0.1:" + std::to_string(port);
  SOCKET fd =
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET) return socketFailure("listen tcp " + address + ": socket: ");
  // Keeps other sockets from binding the same address and port, even with SO_REUSEADDR.
  BOOL one = TRUE;
  ::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Built before the socket is closed, since closing may replace the last error code that it
    // reads.
    auto error = socketFailure("listen tcp " + address + ": bind: ");
    ::closesocket(fd);
    return error;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    auto error = socketFailure("listen tcp " + address + ": listen: ");
    ::closesocket(fd);
    return error;
  }
  int size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  Listener listener;
  // INVALID_SOCKET has all bits set and would become -1 here, which is why `close` can test for a
  // negative value.
  listener.fd_ = static_cast<std::intptr_t>(fd);
  listener.port_ = ntohs(addr.sin_port);
  return listener;
}

std::intptr_t Listener::release() {
  const std::intptr_t fd = fd_;
  fd_ = -1;
  return fd;
}

void Listener::close() {
  if (fd_ >= 0) {
    ::closesocket(static_cast<SOCKET>(fd_));
    fd_ = -1;
  }
}

}  // namespace kovira::http
