// One I/O thread's share of the server.
//
// A Worker owns an io_context and the connections it serves, the Date line it formats once a
// second, a sweep timer that closes connections past their deadline, and a few spare read
// buffers. Its inbox is how other threads reach it: blocking-pool threads hand back finished
// handlers, and publishers post work, through lock-free lists and an eventfd rather than the
// io_context's queue (posting there takes a mutex that a background thread could hold while
// it waits for a core, and the I/O thread would wait with it).
#pragma once

// Asio's executors trip GCC's flow-based null-dereference check once inlined (a false
// positive inside the library); the check stays on for our own code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#pragma GCC diagnostic pop
#include <atomic>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "http/blocking_pool.h"
#include "http/read_buffer.h"
#include "http/router.h"
#include "http/server.h"

namespace http {

class Connection;

class Worker {
 public:
  // What a worker keeps in each of its connections: the link in its list of them, and, while
  // the connection's handler is on the pool, the reference that keeps it and its link in the
  // list of finished ones. Only the worker touches these.
  class Links : public boost::intrusive::list_base_hook<
                    boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
   private:
    friend class Worker;
    std::shared_ptr<Connection> onPool_;
    Links* finishedNext_ = nullptr;
  };

  // router, options and pool must outlive the worker; pool runs the handlers of blocking
  // routes (without one they run on the I/O thread). Fails when the system refuses the
  // worker's descriptors.
  static base::Result<std::unique_ptr<Worker>> Create(const Router& router,
                                                      const ServerOptions& options,
                                                      BlockingPool* pool = nullptr);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  boost::asio::io_context& context() { return context_; }
  // Starts the sweep timer; call before run.
  void start();
  // Runs the io_context on the calling thread until stop; a handler's exception is dropped
  // and serving goes on.
  void run();
  void stop() { context_.stop(); }
  // Takes over an accepted socket; call on this worker's thread.
  void serve(boost::asio::ip::tcp::socket socket);

  // "Date: <IMF-fixdate>\r\n" for the current second.
  std::string_view dateLine();

  const Router& router() const { return router_; }
  const ServerOptions& options() const { return options_; }
  bool hasPool() const { return pool_ != nullptr; }
  SpareBuffers& spareBuffers() { return spares_; }

  // Runs c's handler on the blocking pool; its reply starts back on this thread. A full pool
  // queue parks the connection until there is room, behind those parked before it.
  void dispatchToPool(std::shared_ptr<Connection> c);

  // Runs f on this worker's thread, soon; callable from any thread. Unlike a post to the
  // io_context it takes no lock that the I/O thread also takes.
  void postFromAnyThread(std::function<void()> f);

  // Frees descriptors when the process has run out: closes the connections that hold one
  // for the longest without use, idle ones and requests that trickle in (up to a quarter of
  // them, at least one), oldest first. Returns how many it closed. Call on this worker's
  // thread.
  size_t shedForRoom();

 private:
  Worker(const Router& router, const ServerOptions& options, BlockingPool* pool);
  base::Result<void> openInbox();

  bool tryPool(Connection* c);
  void poolDone(Connection* c);
  void wakeInbox();
  void awaitInbox();
  void readInbox();
  void armSweep();
  void sweep();

  const Router& router_;
  const ServerOptions& options_;
  BlockingPool* pool_;
  SpareBuffers spares_;
  // Declared before the io_context: connections unlink themselves while it is destroyed.
  boost::intrusive::list<Links, boost::intrusive::constant_time_size<false>> connections_;
  boost::asio::io_context context_{1};
  boost::asio::steady_timer sweepTimer_{context_};
  std::chrono::steady_clock::duration sweepInterval_;
  std::time_t dateSecond_ = -1;
  char dateLine_[37] = {};

  // The inbox.
  std::atomic<Links*> finished_{nullptr};
  struct Posted {
    std::function<void()> run;
    Posted* next = nullptr;
  };
  std::atomic<Posted*> posted_{nullptr};
  std::atomic<bool> roomFreed_{false};
  BlockingPool::Waiter roomWaiter_;
  boost::asio::posix::stream_descriptor inbox_{context_};
  // Connections whose handler the full pool queue refused, in arrival order (this thread's).
  std::deque<std::shared_ptr<Connection>> parked_;
};

}  // namespace http
