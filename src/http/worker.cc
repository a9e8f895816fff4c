#include "http/worker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "base/dates.h"
#include "base/sys_error.h"
#include "base/thread_priority.h"
#include "http/connection.h"

namespace http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Pushes item onto a list that other threads push onto too; true when the list was empty (its
// reader then needs a wake-up).
template <typename T>
bool PushFront(std::atomic<T*>& head, T* item, T* T::*next) {
  T* was = head.load(std::memory_order_relaxed);
  do {
    item->*next = was;
  } while (
      !head.compare_exchange_weak(was, item, std::memory_order_release, std::memory_order_relaxed));
  return was == nullptr;
}

// Empties such a list and gives it back oldest first.
template <typename T>
T* TakeOldestFirst(std::atomic<T*>& head, T* T::*next) {
  T* oldest = nullptr;
  for (T* item = head.exchange(nullptr, std::memory_order_acquire); item != nullptr;)
    item = std::exchange(item->*next, std::exchange(oldest, item));
  return oldest;
}

}  // namespace

base::Result<std::unique_ptr<Worker>> Worker::Create(const Router& router,
                                                     const ServerOptions& options,
                                                     BlockingPool* pool) {
  std::unique_ptr<Worker> worker;
  try {
    worker.reset(new Worker(router, options, pool));
  } catch (const boost::system::system_error& e) {
    // The io_context's own descriptors: its epoll set, interrupter and timer.
    return base::Error("io_context: " + base::ErrnoReason(e.code().value()), e.code().value());
  }
  if (auto opened = worker->openInbox(); !opened) return opened.error();
  return worker;
}

Worker::Worker(const Router& router, const ServerOptions& options, BlockingPool* pool)
    : router_(router), options_(options), pool_(pool), roomWaiter_([this] {
        roomFreed_.store(true);
        wakeInbox();
      }) {
  // Sweeping at a quarter of the shortest timeout keeps a deadline's overshoot small.
  auto shortest = std::min(options_.headerTimeout, options_.idleTimeout);
  shortest = std::min(shortest, Connection::kLingerTime);
  shortest = std::min(shortest, options_.bodyRateGrace);
  sweepInterval_ = std::clamp<std::chrono::steady_clock::duration>(
      shortest / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
}

base::Result<void> Worker::openInbox() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return base::Error("eventfd: " + base::ErrnoReason(errno), errno);
  inbox_.assign(fd);
  // Only once the worker can be woken: the pool tells its waiters through the eventfd.
  if (pool_ != nullptr) pool_->addWaiter(roomWaiter_);
  return {};
}

Worker::~Worker() {
  sweepTimer_.cancel();
  // Handlers that finished after the loop stopped: their connections go now, while the
  // io_context that their sockets use is still there.
  for (Links* c = finished_.exchange(nullptr); c != nullptr;) {
    Links* next = std::exchange(c->finishedNext_, nullptr);
    c->onPool_.reset();
    c = next;
  }
  for (Posted* p = posted_.exchange(nullptr); p != nullptr;) delete std::exchange(p, p->next);
  for (auto& c : parked_) c->onPool_.reset();
  parked_.clear();
}

void Worker::start() {
  armSweep();
  awaitInbox();
}

void Worker::run() {
  // A GET that arrives while a save's thread holds the core should not wait out its slice.
  base::PreferShortSlices();
  auto guard = asio::make_work_guard(context_);
  for (;;) {
    try {
      context_.run();
      return;
    } catch (const std::exception&) {
      // A handler failed outside the connection's own guards; the others go on.
    }
  }
}

void Worker::serve(asio::ip::tcp::socket socket) {
  auto c = std::make_shared<Connection>(*this, std::move(socket));
  connections_.push_front(*c);
  c->start();
}

std::string_view Worker::dateLine() {
  const std::time_t now = std::time(nullptr);
  if (now != dateSecond_) {
    dateSecond_ = now;
    std::memcpy(dateLine_, "Date: ", 6);
    base::FormatHttpDate(now, dateLine_ + 6);
    std::memcpy(dateLine_ + 35, "\r\n", 2);
  }
  return std::string_view(dateLine_, sizeof dateLine_);
}

void Worker::armSweep() {
  sweepTimer_.expires_after(sweepInterval_);
  sweepTimer_.async_wait([this](const error_code& ec) {
    if (ec) return;
    sweep();
    armSweep();
  });
}

void Worker::sweep() {
  const auto now = std::chrono::steady_clock::now();
  // A deadline only closes the socket; connections go away later, when their handlers see
  // the cancellation, so the list stays intact while it is walked.
  for (Links& c : connections_) static_cast<Connection&>(c).checkDeadline(now);
}

size_t Worker::shedForRoom() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::chrono::steady_clock::time_point, Connection*>> unused;
  for (Links& link : connections_) {
    auto& c = static_cast<Connection&>(link);
    if (const auto since = c.unusedSince(now)) unused.emplace_back(*since, &c);
  }
  if (unused.empty()) return 0;
  const size_t n = std::max<size_t>(1, unused.size() / 4);
  const auto nth = unused.begin() + static_cast<std::ptrdiff_t>(n - 1);
  std::nth_element(unused.begin(), nth, unused.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // abort() closes the descriptor at once; the objects go when their waits are cancelled.
  for (size_t i = 0; i < n; ++i) unused[i].second->abort();
  return n;
}

// ---- The inbox: pool dispatch ----
//
// A handler goes to the pool with the connection's own reference in onPool_; the pool thread
// pushes the connection on finished_ (a list it only ever prepends to, and the I/O thread only
// ever takes whole, so no node is reused under it) and writes the eventfd when the list was
// empty. A full queue parks the connection, unread input and all, until a pool thread frees
// a slot; nothing is refused and nothing grows.

void Worker::dispatchToPool(std::shared_ptr<Connection> c) {
  c->onPool_ = c;
  // Behind connections already parked, so that they keep their order.
  if (!parked_.empty() || !tryPool(c.get())) parked_.push_back(std::move(c));
}

bool Worker::tryPool(Connection* c) {
  BlockingPool::Task task = [this, c] {
    c->handleOnPool();
    poolDone(c);
  };
  return pool_->tryPost(task, &roomWaiter_);
}

void Worker::poolDone(Connection* c) {
  if (PushFront<Links>(finished_, c, &Links::finishedNext_)) wakeInbox();
}

void Worker::postFromAnyThread(std::function<void()> f) {
  if (PushFront(posted_, new Posted{std::move(f)}, &Posted::next)) wakeInbox();
}

void Worker::wakeInbox() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(inbox_.native_handle(), &one, sizeof one);
}

void Worker::awaitInbox() {
  inbox_.async_wait(asio::posix::descriptor_base::wait_read, [this](const error_code& ec) {
    if (ec) return;
    readInbox();
    awaitInbox();
  });
}

void Worker::readInbox() {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(inbox_.native_handle(), &count, sizeof count);
  // Replies start in the order the handlers ended.
  Links* done = TakeOldestFirst(finished_, &Links::finishedNext_);
  while (done != nullptr) {
    Links* next = std::exchange(done->finishedNext_, nullptr);
    const std::shared_ptr<Connection> self = std::move(done->onPool_);
    self->replyFromPool();
    done = next;
  }
  Posted* items = TakeOldestFirst(posted_, &Posted::next);
  while (items != nullptr) {
    const std::unique_ptr<Posted> item(items);
    items = item->next;
    item->run();
  }
  if (roomFreed_.exchange(false)) {
    while (!parked_.empty() && tryPool(parked_.front().get())) parked_.pop_front();
  }
}

}  // namespace http
