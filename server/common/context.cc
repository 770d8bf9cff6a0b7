#include "common/context.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

namespace kovira {

Context::Context() : deadline_(Clock::time_point::max()) {}

Context::Context(Clock::duration timeout) : deadline_(Clock::now() + timeout) {}

void Context::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_.store(true);
  }
  wake_.notify_all();
}

void Context::watchPeer(std::intptr_t socket) { peer_.store(socket); }

bool Context::peerGone() const {
  const std::intptr_t fd = peer_.load();
  if (fd < 0) return false;
#if defined(_WIN32)
  WSAPOLLFD p{static_cast<SOCKET>(fd), POLLRDNORM, 0};
  if (WSAPoll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR)) return true;
  char byte;
  // Readable with nothing to read means the client closed its side.
  return (p.revents & POLLRDNORM) && recv(static_cast<SOCKET>(fd), &byte, 1, MSG_PEEK) == 0;
#else
  pollfd p{static_cast<int>(fd), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
#endif
}

bool Context::done() const {
  if (cancelled_.load()) return true;
  if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_) return true;
  return peerGone();
}

bool Context::waitFor(Clock::duration d) const {
  std::unique_lock lock(mutex_);
  auto until = Clock::now() + d;
  if (until > deadline_) until = deadline_;
  wake_.wait_until(lock, until, [&] { return cancelled_.load(); });
  lock.unlock();
  return done();
}

}  // namespace kovira
