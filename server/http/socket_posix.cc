// POSIX sockets for the HTTP server: poll, recv, writev, sendfile and an
// accept loop that a pipe can interrupt.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "files/files.h"
#include "http/socket.h"

namespace kovira::http::net {

int waitReadable(Socket s, int timeoutMs) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  for (;;) {
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

long receive(Socket s, char* out, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(s), out, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

bool sendAll(Socket s, std::string_view a, std::string_view b, bool more) {
  while (!a.empty() || !b.empty()) {
    iovec parts[2];
    int count = 0;
    if (!a.empty()) parts[count++] = {const_cast<char*>(a.data()), a.size()};
    if (!b.empty()) parts[count++] = {const_cast<char*>(b.data()), b.size()};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    ssize_t n = ::sendmsg(static_cast<int>(s), &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto sent = static_cast<std::size_t>(n);
    const std::size_t fromA = sent < a.size() ? sent : a.size();
    a.remove_prefix(fromA);
    b.remove_prefix(sent - fromA);
  }
  return true;
}

bool sendFile(Socket s, files::File& file, std::uint64_t offset, std::uint64_t length) {
  auto at = static_cast<off_t>(offset);
  while (length > 0) {
    const std::size_t piece = length > (1u << 30) ? (1u << 30) : static_cast<std::size_t>(length);
    ssize_t n = ::sendfile(static_cast<int>(s), static_cast<int>(file.native()), &at, piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS) break;  // not a file sendfile can read: copy instead
      return false;
    }
    if (n == 0) return false;  // the file shrank
    length -= static_cast<std::uint64_t>(n);
  }
  std::vector<char> buffer;
  while (length > 0) {
    if (buffer.empty()) buffer.resize(64 * 1024);
    const std::size_t want = length < buffer.size() ? static_cast<std::size_t>(length) : buffer.size();
    auto got = file.readAt(buffer.data(), want, static_cast<std::uint64_t>(at));
    if (!got || *got == 0) return false;
    if (!sendAll(s, std::string_view(buffer.data(), *got))) return false;
    at += static_cast<off_t>(*got);
    length -= *got;
  }
  return true;
}

void shutdownRead(Socket s) { ::shutdown(static_cast<int>(s), SHUT_RD); }
void shutdownBoth(Socket s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }
void shutdownWrite(Socket s) { ::shutdown(static_cast<int>(s), SHUT_WR); }
void closeSocket(Socket s) { ::close(static_cast<int>(s)); }

struct Acceptor::Impl {
  int listener = -1;
  int wake[2] = {-1, -1};
  std::atomic<bool> stopped{false};
};

Acceptor::Acceptor(Socket listener) : impl_(std::make_unique<Impl>()) {
  impl_->listener = static_cast<int>(listener);
  if (::pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) impl_->wake[0] = impl_->wake[1] = -1;
}

Acceptor::~Acceptor() {
  for (int fd : impl_->wake)
    if (fd >= 0) ::close(fd);
}

Socket Acceptor::accept(std::string& remote, Error& error) {
  error = {};
  for (;;) {
    if (impl_->stopped.load()) return kNoSocket;
    pollfd p[2] = {{impl_->listener, POLLIN, 0}, {impl_->wake[0], POLLIN, 0}};
    int rc = ::poll(p, impl_->wake[0] >= 0 ? 2 : 1, impl_->wake[0] >= 0 ? -1 : 100);
    if (rc < 0 && errno != EINTR) {
      error = systemFailure(errno, "accept: ").error;
      return kNoSocket;
    }
    if (impl_->stopped.load()) return kNoSocket;
    if (rc <= 0 || !(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    int fd = ::accept4(impl_->listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // Transient failures (a connection reset before it was taken, a lack
      // of descriptors or memory) pause briefly instead of ending serving.
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EPROTO || err == EPERM) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      error = systemFailure(err, "accept: ").error;
      return kNoSocket;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    remote = text;
    remote += ':';
    remote += std::to_string(ntohs(peer.sin_port));
    return fd;
  }
}

void Acceptor::stop() {
  impl_->stopped.store(true);
  if (impl_->wake[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake[1], &byte, 1);
  }
}

}  // namespace kovira::http::net
