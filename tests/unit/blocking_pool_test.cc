#include "http/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using http::BlockingPool;
using namespace std::chrono_literals;

// A one-way signal with a generous wait, so that a lost wakeup fails the test instead of
// hanging it.
class Flag {
 public:
  void set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return set_; });
  }
  bool isSet() {
    std::lock_guard lock(mu_);
    return set_;
  }
  void reset() {
    std::lock_guard lock(mu_);
    set_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

TEST(BlockingPool, AFullQueueRefusesAndTellsTheWaiterOnceThereIsRoom) {
  Flag started, release, room;
  std::mutex mu;
  std::string ran;
  auto record = [&](char c) {
    return [&, c] {
      std::lock_guard lock(mu);
      ran.push_back(c);
    };
  };
  {
    BlockingPool::Waiter waiter([&] { room.set(); });
    BlockingPool pool(1, 3);
    pool.addWaiter(waiter);
    BlockingPool::Task blocker = [&] {
      started.set();
      release.wait();
    };
    ASSERT_TRUE(pool.tryPost(blocker, &waiter));
    ASSERT_TRUE(started.wait());  // the only thread is busy: whatever follows waits in the queue
    for (char c : std::string("abc")) {
      BlockingPool::Task t = record(c);
      ASSERT_TRUE(pool.tryPost(t, &waiter)) << c;
    }
    BlockingPool::Task refused = record('d');
    EXPECT_FALSE(pool.tryPost(refused, &waiter));
    EXPECT_FALSE(pool.tryPost(refused, nullptr));
    ASSERT_TRUE(refused) << "a refused task is left to its caller";
    EXPECT_FALSE(room.isSet());

    release.set();
    ASSERT_TRUE(room.wait());
    EXPECT_TRUE(pool.tryPost(refused, &waiter));
  }  // the destructor runs what is queued
  EXPECT_EQ(ran, "abcd");
}

TEST(BlockingPool, ProducersThatWaitForRoomLoseNoTask) {
  // Many producers against a tiny queue: each refused one sleeps until its waiter is told,
  // then tries again. A wakeup lost between a refusal and a freed slot hangs a producer.
  constexpr size_t kProducers = 6;
  constexpr int kTasksEach = 2000;
  std::atomic<int> runs{0};
  std::vector<std::unique_ptr<Flag>> rooms;
  std::vector<std::unique_ptr<BlockingPool::Waiter>> waiters;
  for (size_t p = 0; p < kProducers; ++p) {
    rooms.push_back(std::make_unique<Flag>());
    waiters.push_back(
        std::make_unique<BlockingPool::Waiter>([f = rooms.back().get()] { f->set(); }));
  }
  std::atomic<bool> hung{false};
  {
    BlockingPool pool(3, 2);
    for (auto& w : waiters) pool.addWaiter(*w);
    std::vector<std::thread> producers;
    for (size_t p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kTasksEach; ++i) {
          BlockingPool::Task t = [&] { runs.fetch_add(1); };
          for (;;) {
            rooms[p]->reset();
            if (pool.tryPost(t, waiters[p].get())) break;
            if (!rooms[p]->wait()) {
              hung = true;
              return;
            }
          }
        }
      });
    }
    for (auto& t : producers) t.join();
  }
  EXPECT_FALSE(hung);
  EXPECT_EQ(runs.load(), static_cast<int>(kProducers) * kTasksEach);
}

TEST(BlockingPool, ATaskThatThrowsLeavesItsThreadServing) {
  Flag done;
  {
    BlockingPool pool(1);
    BlockingPool::Task bad = [] { throw std::runtime_error("handler failed"); };
    BlockingPool::Task good = [&] { done.set(); };
    ASSERT_TRUE(pool.tryPost(bad));
    ASSERT_TRUE(pool.tryPost(good));
    EXPECT_TRUE(done.wait());
  }
}

}  // namespace
