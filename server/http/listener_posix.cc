// The loopback listener on POSIX: close-on-exec, address reuse as servers
// usually set it, the kernel's largest backlog.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "http/server.h"

namespace kovira::http {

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
  const std::string address = "127.0.0.1:" + std::to_string(port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemFailure(errno, "listen tcp " + address + ": socket: ");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because closing may overwrite errno. No Listener owns the descriptor yet, so
    // each failing step has to close it by hand.
    const int err = errno;
    ::close(fd);
    return systemFailure(err, "listen tcp " + address + ": bind: ");
  }
  if (::listen(fd, 4096) != 0) {
    const int err = errno;
    ::close(fd);
    return systemFailure(err, "listen tcp " + address + ": listen: ");
  }
  // With port 0 the kernel picks a free port; reading the address back is how `port_` learns the
  // real number.
  socklen_t size = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    const int err = errno;
    ::close(fd);
    return systemFailure(err, "listen tcp " + address + ": getsockname: ");
  }
  Listener listener;
  listener.fd_ = fd;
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
    ::close(static_cast<int>(fd_));
    fd_ = -1;
  }
}

}  // namespace kovira::http
