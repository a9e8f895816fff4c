// A fixed set of threads for handlers that block (disk reads, syncs, file locks), so that the
// I/O threads keep serving other connections meanwhile.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

class BlockingPool {
 public:
  // Starts threads threads (at least one).
  explicit BlockingPool(size_t threads);
  // Runs the tasks already queued, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues task to run on one of the threads, in the order posted. A task's exception is
  // dropped. Thread-safe.
  void post(std::function<void()> task);

  size_t size() const { return threads_.size(); }

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace http
