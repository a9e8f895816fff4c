// One accepted socket and the I/O thread that serves it.
//
// A Worker is one I/O thread's share of the server: its io_context, the connections it owns,
// the Date line it formats once a second, a sweep timer that closes connections past their
// deadline, and a few spare read buffers. A Connection reads requests with RequestParser
// (header first, so that size caps and "Expect: 100-continue" are handled before any body
// byte), hands each one to the router (dispatch), serialises the reply's head itself (framing
// decided first, then written) and sends head and body parts with gathered writes and
// sendfile. Everything of one connection runs on its worker's thread, so nothing here takes
// a lock.
//
// Socket I/O is tried at once only when it can succeed: a read is attempted before waiting
// only when the previous read filled the buffer, and a write waits only when the kernel has
// no room. A keep-alive request costs one read and one gathered write. A connection that
// waits for its next request holds no read buffer and no parser state (both are taken when
// bytes arrive), except for a second at most when its requests follow each other closely.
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
#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/blocking_pool.h"
#include "http/reply.h"
#include "http/request.h"
#include "http/request_parser.h"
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

  // Runs f on this worker's thread, soon; callable from any thread. Unlike a post to the
  // io_context it takes no lock that the I/O thread also takes (see finished_).
  void postFromAnyThread(std::function<void()> f);

  // Closes the connections that have waited longest for a request (up to a quarter of the
  // idle ones, at least one) to free descriptors; returns how many it closed. Call on this
  // worker's thread.
  size_t closeLongestIdle();

 private:
  friend class Connection;
  friend class ReadBuffer;
  // The blocking pool's side (see connection.cc, "pool dispatch").
  void dispatchToPool(std::shared_ptr<Connection> c);
  bool tryPool(Connection* c);
  void poolDone(Connection* c);
  void wakeInbox();
  void awaitInbox();
  void readInbox();
  void link(Connection* c);
  void unlink(Connection* c);
  void armSweep();
  void sweep();
  // Read buffers of the standard size, kept for the next request instead of freed.
  char* takeBuffer();
  void giveBuffer(char* b);

  std::vector<char*> spareBuffers_;
  const Router& router_;
  const ServerOptions& options_;
  BlockingPool* pool_;
  // Declared before the io_context: connections unlink themselves while it is destroyed.
  Connection* connections_ = nullptr;
  boost::asio::io_context context_{1};
  boost::asio::steady_timer sweepTimer_{context_};
  // Pool threads hand finished handlers back through a list and an eventfd rather than the
  // io_context's queue: posting there takes a mutex that a background thread could hold
  // while it waits for a core, and the I/O thread would wait with it.
  std::atomic<Connection*> finished_{nullptr};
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
  std::chrono::steady_clock::duration sweepInterval_;
  std::time_t dateSecond_ = -1;
  char dateLine_[37] = {};
};

// The bytes read from the socket and not yet used: the current request's header at the front
// (the parser's fields point into it), then body bytes or pipelined requests. Storage comes
// from the worker's spares when bytes are about to arrive and goes back when the connection
// waits for its next request.
class ReadBuffer {
 public:
  static constexpr size_t kStandard = 8 << 10;
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer();

  char* data() { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::string_view view(size_t from = 0) const {
    return std::string_view(data_ + from, size_ - from);
  }
  // Room for at least n more bytes (storage from the worker when there is none); the data
  // may move.
  char* prepare(Worker& worker, size_t n);
  void commit(size_t n) { size_ += n; }
  // Drops n bytes at from, moving what follows down.
  void erase(size_t from, size_t n);
  // Gives the storage back to the worker (only when empty).
  void release(Worker& worker);

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool heap_ = false;  // a grown buffer, not one of the worker's standard ones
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
  enum class State { kIdle, kHeader, kBody, kHandling, kWriting, kClosing, kClosed };
  // Whom the reply answers: a request the parser accepted, or one it refused (which ends the
  // connection whatever its version said).
  enum class Answering { kRequest, kRefusal };
  // What one step of writing achieved.
  enum class WriteStep { kProgress, kBlocked, kFinished, kFailed };

  friend class Worker;

  // Reading.
  void awaitRequest();
  void readInput();
  bool received(size_t n, size_t room);
  void readWhenReady();
  void waitReadable();
  void resumeInput();
  bool parseInput();
  bool onHeader();
  void sendContinue();

  // Answering: a complete request runs its handler, then its reply starts.
  void dispatch();
  void runHandler();
  void runHandlerOnPool();
  bool answeredWithoutPool(const RoutePolicy& policy);
  void refuseBody();
  void refuseRequest(int status);
  void plainReply(int status);

  // Writing: the head's framing is decided, then serialised; the body goes out in three
  // modes (gathered bytes, a file region by sendfile, the next run of parts).
  void startReply();
  void decideFraming();
  void serialiseHead();
  void queueParts();
  void continueWrite();
  WriteStep writeBytes();
  WriteStep writeFileRegion();
  WriteStep nextParts();
  void finishReply();

  // A reply that stays open (connection_stream.cc): chunked for HTTP/1.1, close-delimited
  // for HTTP/1.0; the socket is read only to see the client go.
  bool streamingReply() const;
  void decideStreamFraming();
  void beginStream();
  void continueStream();
  void watchStreamEnd();

  void lingeringClose();
  void drain();
  void abort();
  // Called by the worker's sweep with the current time.
  void checkDeadline(Clock::time_point now);

  bool isReading() const {
    return state_ == State::kIdle || state_ == State::kHeader || state_ == State::kBody;
  }
  void setDeadline(std::chrono::milliseconds d) { deadline_ = Clock::now() + d; }

  Worker& worker_;
  boost::asio::ip::tcp::socket socket_;
  ReadBuffer buffer_;
  // Whether the last read filled the space it was given, so that more may be waiting.
  bool readFirst_ = false;
  // The sweep cancelled the pending read to take the buffer back.
  bool parking_ = false;
  // The last request came right after the reply before it.
  bool following_ = false;
  bool replied_ = false;
  RequestParser parser_;
  std::string body_;
  uint64_t bodyLimit_ = 0;
  Request request_;
  // request_'s route, resolved once its header is in.
  Router::Decision decision_;
  std::optional<ReplyWriter> reply_;
  State state_ = State::kIdle;
  Answering answering_ = Answering::kRequest;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point idleSince_;
  Clock::time_point bodyStart_;
  uint64_t bodyBytes_ = 0;
  bool keepAlive_ = false;
  bool headRequest_ = false;
  size_t drained_ = 0;

  // The reply on its way out: the head, then the parts from nextPart_ on.
  std::string head_;
  std::vector<boost::asio::const_buffer> out_;
  size_t outFirst_ = 0;
  bool sendBody_ = false;
  bool addLength_ = false;
  int status_ = 200;
  size_t nextPart_ = 0;
  int file_ = -1;
  uint64_t fileOffset_ = 0;
  uint64_t fileLeft_ = 0;

  // While the handler is on the pool: the reference that keeps the connection, and its link
  // in the worker's list of finished ones.
  std::shared_ptr<Connection> onPool_;
  Connection* finishedNext_ = nullptr;

  std::shared_ptr<Stream> stream_;
  bool chunked_ = false;
  std::string streamOut_;

  // The worker's list of its connections, for the sweep.
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
};

}  // namespace http
