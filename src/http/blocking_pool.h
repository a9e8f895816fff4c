// A fixed set of threads for handlers that block (disk reads, syncs, file locks), so that the
// I/O threads keep serving other connections meanwhile.
//
// The threads run in the background (base::RunThreadInBackground), behind the I/O threads.
// So that an I/O thread never waits for one of them while it waits for a core, the two sides
// share no lock: the queue is lock-free and bounded, a full queue refuses a task instead of
// blocking its caller, and a thread sleeps on a semaphore rather than a condition variable.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace http {

class BlockingPool {
 public:
  using Task = std::function<void()>;
  static constexpr size_t kDefaultQueueLimit = 1024;

  // A caller that a full queue may refuse (one per I/O thread, say). onRoom runs on a pool
  // thread once a task has left the queue after a refusal; it must be quick and must not
  // post.
  class Waiter {
   public:
    explicit Waiter(std::function<void()> onRoom) : onRoom_(std::move(onRoom)) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

   private:
    friend class BlockingPool;
    std::function<void()> onRoom_;
    std::atomic<bool> waiting_{false};
  };

  // Starts threads threads (at least one); at most queueLimit tasks wait for a thread (at
  // least one).
  explicit BlockingPool(size_t threads, size_t queueLimit = kDefaultQueueLimit);
  // Runs the tasks already queued, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Makes waiter known; call before any tryPost names it. The waiter must outlive the pool.
  void addWaiter(Waiter& waiter);

  // Queues task to run on one of the threads, unless queueLimit tasks wait already. Then task
  // is left as it was, false is returned, and waiter (when given, and added) is told once
  // there is room; it may be told when another refusal is already over. Never blocks. A
  // task's exception is dropped. Thread-safe.
  bool tryPost(Task& task, Waiter* waiter = nullptr);

 private:
  void run();
  void tellWaiters();
  bool push(Task* task);
  Task* pop();

  // A bounded ring where each slot's sequence number says whose turn it is (the producer's
  // at lap n when it equals the position, the consumer's when it is one past), so producers
  // and consumers claim slots with one compare-and-swap each and hand the task over by the
  // slot's own release and acquire. Written here because Boost's lock-free queue reads nodes
  // that another thread may be reusing, without atomics.
  struct Slot {
    std::atomic<size_t> sequence{0};
    Task* task = nullptr;
  };
  const size_t queueLimit_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<size_t> pushAt_{0};
  alignas(64) std::atomic<size_t> popAt_{0};
  // Counts the tasks queued (and one per thread once stopping), so a thread sleeps on it.
  sem_t ready_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> waiting_{0};
  std::vector<Waiter*> waiters_;
  std::vector<std::thread> threads_;
};

}  // namespace http
