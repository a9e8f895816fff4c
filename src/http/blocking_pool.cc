#include "http/blocking_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <utility>

#include "base/thread_priority.h"

namespace http {

BlockingPool::BlockingPool(size_t threads, size_t queueLimit)
    : queueLimit_(std::max<size_t>(queueLimit, 1)), slots_(new Slot[queueLimit_]) {
  for (size_t i = 0; i < queueLimit_; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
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

bool BlockingPool::push(Task* task) {
  size_t at = pushAt_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = slots_[at % queueLimit_];
    const size_t sequence = slot.sequence.load(std::memory_order_acquire);
    const auto lap = static_cast<std::ptrdiff_t>(sequence - at);
    if (lap == 0) {
      if (pushAt_.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) {
        slot.task = task;
        slot.sequence.store(at + 1, std::memory_order_release);
        return true;
      }
    } else if (lap < 0) {
      return false;  // the slot still holds the task of the lap before: full
    } else {
      at = pushAt_.load(std::memory_order_relaxed);
    }
  }
}

BlockingPool::Task* BlockingPool::pop() {
  size_t at = popAt_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = slots_[at % queueLimit_];
    const size_t sequence = slot.sequence.load(std::memory_order_acquire);
    const auto lap = static_cast<std::ptrdiff_t>(sequence - (at + 1));
    if (lap == 0) {
      if (popAt_.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) {
        Task* task = slot.task;
        slot.sequence.store(at + queueLimit_, std::memory_order_release);
        return task;
      }
    } else if (lap < 0) {
      return nullptr;  // empty
    } else {
      at = popAt_.load(std::memory_order_relaxed);
    }
  }
}

bool BlockingPool::tryPost(Task& task, Waiter* waiter) {
  auto node = std::make_unique<Task>(std::move(task));
  if (!push(node.get())) {
    if (waiter == nullptr) {
      task = std::move(*node);
      return false;
    }
    // Known as waiting before the second try: a thread that takes a task after that try
    // failed sees the mark and tells the waiter.
    if (!waiter->waiting_.exchange(true)) waiting_.fetch_add(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!push(node.get())) {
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
    // Every count stands for a finished push, but pushes finish out of the order in which
    // they took their slots: the head slot may still be on its way. While stopping nothing is
    // pushed any more, so an empty queue then means this count was a stop.
    Task* raw = pop();
    while (raw == nullptr) {
      if (stopping_.load()) return;
      std::this_thread::yield();
      raw = pop();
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
