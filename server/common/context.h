// Cancellation context of one request: ends when cancelled, when its deadline
// passes, or when the connection it watches is hung up by the client.
// Child processes wait on their own exit and on this context together.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kovira {

namespace tasks {
class Task;
}

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context();                                  // no deadline
  explicit Context(Clock::duration timeout);  // deadline `timeout` from now
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void cancel();
  // True once cancelled, past the deadline, or the watched connection was hung up.
  bool done() const;
  Clock::time_point deadline() const { return deadline_; }

  // Native socket whose hang-up ends the context, as `gone` tells; -1 for none.
  using PeerGone = bool (*)(std::intptr_t socket);
  void watchPeer(std::intptr_t socket, PeerGone gone);
  std::intptr_t peer() const { return peer_.load(); }
  // Watches the connection that `other` watches.
  void watchPeerOf(const Context& other) { watchPeer(other.peer_.load(), other.gone_.load()); }

  // Sleeps up to `d` or until cancel() is called; returns done().
  bool waitFor(Clock::duration d) const;

  // The task the work of this context reports its progress to; null for none.
  void attach(tasks::Task* task) { task_ = task; }
  tasks::Task* task() const { return task_; }

 private:
  Clock::time_point deadline_;
  std::atomic<bool> cancelled_{false};
  std::atomic<std::intptr_t> peer_{-1};
  std::atomic<PeerGone> gone_{nullptr};
  tasks::Task* task_ = nullptr;
  // Pairs with wake_: held while cancel() sets the flag and while waitFor
  // checks it, so that a wait never misses the wake-up.
  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
};

}  // namespace kovira
