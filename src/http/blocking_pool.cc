#include "http/blocking_pool.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include "base/thread_priority.h"

namespace http {
namespace {

// The queue's nodes are indexed with 16 bits.
constexpr size_t kMaxQueueLimit = 65534;

}  // namespace

BlockingPool::BlockingPool(size_t threads, size_t queueLimit)
    : queueLimit_(std::clamp<size_t>(queueLimit, 1, kMaxQueueLimit)), queue_(queueLimit_) {
  ::sem_init(&ready_, 0, 0);
  threads = std::max<size_t>(threads, 1);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

BlockingPool::~BlockingPool() {
  stopping_.store(true);
  for (size_t i = 0; i < threads_.size(); ++i) ::sem_post(&ready_);
  for (auto& t : threads_) t.join();
  ::sem_destroy(&ready_);
}

void BlockingPool::addWaiter(Waiter& waiter) { waiters_.push_back(&waiter); }

bool BlockingPool::tryPost(Task& task, Waiter* waiter) {
  auto node = std::make_unique<Task>(std::move(task));
  if (!queue_.bounded_push(node.get())) {
    if (waiter == nullptr) {
      task = std::move(*node);
      return false;
    }
    // Known as waiting before the second try: a thread that takes a task after that try
    // failed sees the mark and tells the waiter.
    if (!waiter->waiting_.exchange(true)) waiting_.fetch_add(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!queue_.bounded_push(node.get())) {
      task = std::move(*node);
      return false;
    }
  }
  node.release();
  ::sem_post(&ready_);
  return true;
}

void BlockingPool::tellWaiters() {
  for (Waiter* w : waiters_) {
    if (!w->waiting_.exchange(false)) continue;
    waiting_.fetch_sub(1);
    w->onRoom_();
  }
}

void BlockingPool::run() {
  // Serving the network comes first: a blocking task waits on the disk anyway.
  base::RunThreadInBackground();
  for (;;) {
    while (::sem_wait(&ready_) != 0 && errno == EINTR) {
    }
    Task* raw = nullptr;
    if (!queue_.pop(raw)) {
      if (stopping_.load()) return;
      continue;
    }
    const std::unique_ptr<Task> task(raw);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiting_.load() > 0) tellWaiters();
    try {
      (*task)();
    } catch (const std::exception&) {
      // The task's own guard answers its request; nothing else can be done here.
    }
  }
}

}  // namespace http
