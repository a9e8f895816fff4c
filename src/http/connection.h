// One accepted socket and the I/O thread that serves it.
//
// A Worker is one I/O thread's share of the server: its io_context, the connections it owns,
// the Date line it formats once a second, and a sweep timer that closes connections past
// their deadline. A Connection reads requests with a Beast parser (header first, so that size
// caps and "Expect: 100-continue" are handled before any body byte), hands each one to the
// router, serialises the reply's head itself and sends head and body parts with gathered
// writes and sendfile. Everything of one connection runs on its worker's thread, so nothing
// here takes a lock.
//
// Socket I/O is tried at once and waits for readiness only when the kernel has no data or no
// room: a keep-alive request costs one read and one gathered write. An idle connection keeps
// only a small read buffer.
#pragma once

// Asio's executors trip GCC's flow-based null-dereference check once inlined (a false
// positive inside the library); the check stays on for our own code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/blocking_pool.h"
#include "http/reply.h"
#include "http/request.h"
#include "http/router.h"
#include "http/server.h"

namespace http {

class Connection;

class Worker {
 public:
  // router, options and pool must outlive the worker; pool runs the handlers of blocking
  // routes (without one they run on the I/O thread).
  Worker(const Router& router, const ServerOptions& options, BlockingPool* pool = nullptr);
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
  BlockingPool* blockingPool() const { return pool_; }

 private:
  friend class Connection;
  void link(Connection* c);
  void unlink(Connection* c);
  void armSweep();
  void sweep();

  const Router& router_;
  const ServerOptions& options_;
  BlockingPool* pool_;
  // Declared before the io_context: connections unlink themselves while it is destroyed.
  Connection* connections_ = nullptr;
  boost::asio::io_context context_{1};
  boost::asio::steady_timer sweepTimer_{context_};
  std::chrono::steady_clock::duration sweepInterval_;
  std::time_t dateSecond_ = -1;
  char dateLine_[37] = {};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Worker& worker, boost::asio::ip::tcp::socket socket);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Starts serving; the connection keeps itself alive through its pending operations.
  void start();

 private:
  using Clock = std::chrono::steady_clock;
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  enum class State { kIdle, kHeader, kBody, kHandling, kWriting, kClosing, kClosed };

  friend class Worker;

  void awaitRequest();
  void readInput();
  void onRead(const boost::system::error_code& ec, size_t n);
  void parseInput();
  bool isOtherHttpVersion() const;
  void onHeader();
  void sendContinue();
  void dispatch();
  void runHandler();
  void runHandlerOnPool(BlockingPool& pool);
  void refuseBody();
  void refuseRequest(int status);
  void plainReply(int status);

  void startReply();
  void appendHead();
  void queueParts();
  void continueWrite();
  void finishReply();

  void lingeringClose();
  void drain();
  void abort();
  // Called by the worker's sweep when the deadline has passed.
  void expire();

  void setDeadline(std::chrono::milliseconds d) { deadline_ = Clock::now() + d; }

  Worker& worker_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Request request_;
  std::optional<ReplyWriter> reply_;
  State state_ = State::kIdle;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool keepAlive_ = false;
  bool headRequest_ = false;
  size_t drained_ = 0;

  // The reply on its way out: the head, then the parts from nextPart_ on.
  std::string head_;
  std::vector<boost::asio::const_buffer> out_;
  size_t outFirst_ = 0;
  bool sendBody_ = false;
  size_t nextPart_ = 0;
  int file_ = -1;
  uint64_t fileOffset_ = 0;
  uint64_t fileLeft_ = 0;

  // The worker's list of its connections, for the sweep.
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
};

}  // namespace http
