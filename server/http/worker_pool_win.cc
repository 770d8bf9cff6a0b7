// Worker threads started on demand up to a bound; detached, each holds the
// queue it serves, so the pool's owner may go while a handler still runs.
#include "http/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kovira::http {

struct WorkerPool::Shared {
  std::mutex mu;  // guards everything below, held only to take or give work
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0, idle = 0, most = 1;
  bool ending = false;

  static void work(const std::shared_ptr<Shared>& self) {
    std::unique_lock lock(self->mu);
    for (;;) {
      ++self->idle;
      self->wake.wait(lock, [&] { return !self->jobs.empty() || self->ending; });
      --self->idle;
      if (self->jobs.empty()) break;
      std::function<void()> job = std::move(self->jobs.front());
      self->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
    --self->threads;
  }
};

WorkerPool::WorkerPool(std::size_t most) : shared_(std::make_shared<Shared>()) {
  shared_->most = most > 0 ? most : 1;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->ending = true;
  }
  shared_->wake.notify_all();
}

void WorkerPool::post(std::function<void()> job) {
  std::unique_lock lock(shared_->mu);
  shared_->jobs.push_back(std::move(job));
  if (shared_->jobs.size() > shared_->idle && shared_->threads < shared_->most) {
    ++shared_->threads;
    try {
      std::thread([shared = shared_] { Shared::work(shared); }).detach();
    } catch (...) {
      // No thread to be had now: the work waits for a running one.
      --shared_->threads;
    }
  }
  lock.unlock();
  shared_->wake.notify_one();
}

}  // namespace kovira::http
