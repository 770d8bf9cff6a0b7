// A bounded set of worker threads for the blocking part of serving: a
// request's head, its handler and its answer. Threads start when work waits
// and none is free, up to the bound; later work queues until one is free.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace kovira::http {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t most);
  // Lets the workers end once the queue is empty; work still queued is run.
  // Never waits: a worker may be the caller.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> job);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kovira::http
