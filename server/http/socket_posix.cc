// POSIX sockets for the HTTP server: poll, recv, sendmsg, sendfile, hang-up
// detection and taking one connection from a non-blocking listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "files/files.h"
#include "http/socket.h"

namespace kovira::http::net {

namespace {

// Waits until `s` may be written to again.
bool waitWritable(int s) {
  pollfd p{s, POLLOUT, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, -1);
    // An error or hang-up also ends the wait, so true does not promise a working connection; the
    // send that follows reports the failure.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// POSIX allows the two codes to differ, so both are tested.
bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

int waitReadable(Socket s, int timeoutMs) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  for (;;) {
    int rc = ::poll(&p, 1, timeoutMs);
    // A hang-up or error counts as readable too: the next recv then returns 0 or fails instead of
    // blocking.
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

long receive(Socket s, char* out, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(s), out, size, 0);
    if (n >= 0) return static_cast<long>(n);
    // On a non-blocking socket an empty queue is no failure: wait without limit and read again, so
    // callers see a blocking call either way.
    if (wouldBlock(errno) && waitReadable(s, -1) > 0) continue;
    if (errno != EINTR) return -1;
  }
}

long receiveWithin(Socket s, char* out, std::size_t size, int timeoutMs) {
  // Bytes already there are taken without a wait first.
  for (;;) {
    // MSG_DONTWAIT makes this one call non-blocking even on a blocking socket; without it a silent
    // client could hold the thread here before the timeout is ever looked at.
    const ssize_t n = ::recv(static_cast<int>(s), out, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (!wouldBlock(errno)) return -1;
    break;
  }
  const int ready = waitReadable(s, timeoutMs);
  if (ready == 0) return kTimedOut;
  if (ready < 0) return -1;
  return receive(s, out, size);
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
    // Without MSG_NOSIGNAL, sending on a connection the peer closed could raise SIGPIPE, which by
    // default ends the process; with it the call just fails.
    ssize_t n = ::sendmsg(static_cast<int>(s), &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock(errno) && waitWritable(static_cast<int>(s))) continue;
      return false;
    }
    auto sent = static_cast<std::size_t>(n);
    // A send may stop anywhere in the two views. With 100 bytes in `a`, 50 in `b` and 120 sent,
    // fromA is 100: `a` becomes empty, `b` loses 20, and the next round sends the other 30.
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
    // sendfile moves `at` past what it sent, so the next piece, or the copying loop below, carries
    // on at the right byte.
    ssize_t n = ::sendfile(static_cast<int>(s), static_cast<int>(file.native()), &at, piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock(errno) && waitWritable(static_cast<int>(s))) continue;
      if (errno == EINVAL || errno == ENOSYS) break;  // not a file sendfile can read: copy instead
      return false;
    }
    if (n == 0) return false;  // the file shrank
    length -= static_cast<std::uint64_t>(n);
  }
  std::vector<char> buffer;
  while (length > 0) {
    // Allocated only when sendfile gave up; after a complete run length is 0 and this loop is not
    // entered.
    if (buffer.empty()) buffer.resize(64 * 1024);
    const std::size_t want = length < buffer.size() ? static_cast<std::size_t>(length) : buffer.size();
    auto got = file.readAt(buffer.data(), want, static_cast<std::uint64_t>(at));
    // A read of 0 bytes means the file ended before `length` was reached; going on would loop
    // without progress.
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
// The shutdown calls above leave the descriptor open, so this is still needed to release it.
void closeSocket(Socket s) { ::close(static_cast<int>(s)); }

bool peerGone(Socket s) {
  pollfd p{static_cast<int>(s), POLLRDHUP, 0};
  // A timeout of 0 takes a snapshot without waiting; a failed poll counts as not gone.
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

AcceptOutcome acceptOne(Socket listener, Socket& accepted, std::string& remote, Error& error) {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  const int fd = ::accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return AcceptOutcome::none;
    if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) return AcceptOutcome::retry;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) return AcceptOutcome::shortOfResources;
    error = systemFailure(err, "accept: ").error;
    return AcceptOutcome::failed;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  remote = text;
  remote += ':';
  // The port arrives in network byte order: 8080 is 0x1F90, which a little-endian machine would
  // read as 36895 without ntohs.
  remote += std::to_string(ntohs(peer.sin_port));
  accepted = fd;
  return AcceptOutcome::accepted;
}

}  // namespace kovira::http::net
