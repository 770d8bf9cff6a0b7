/*
 * Ends a request's work by flag, deadline or peer check: done() polls all three, while waitFor
 * sleeps on the first two and asks about the peer only after waking.
 */
#include "common/context.h"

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

void Context::watchPeer(std::intptr_t socket, PeerGone gone) {
  // Stored before the socket, because done() loads the socket first and must then find its
  // callback.
  gone_.store(gone);
  peer_.store(socket);
}

bool Context::done() const {
  if (cancelled_.load()) return true;
  if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_) return true;
  const std::intptr_t peer = peer_.load();
  const PeerGone gone = gone_.load();
  return peer >= 0 && gone != nullptr && gone(peer);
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
