#include "http/connection.h"

#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <span>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "base/dates.h"
#include "base/thread_priority.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// Read sizes: a request header is usually a few hundred bytes; bodies come in larger bites.
constexpr size_t kHeaderRead = 2048;
constexpr size_t kBodyRead = 64 << 10;
// Spare standard read buffers a worker keeps for its connections' next requests.
constexpr size_t kSpareBuffers = 64;
// How long a connection waits for its next request with a read buffer before it gives the
// buffer back.
constexpr std::chrono::milliseconds kParkAfter{1000};
// A request that came this soon after the previous reply marks a client that sends the next
// one as soon: its connection keeps the read buffer while it waits.
constexpr std::chrono::milliseconds kFollowingGap{20};
// The longest single sendfile call; the kernel caps a call near 2 GiB anyway.
constexpr uint64_t kSendfileChunk = uint64_t{1} << 30;
// After the last reply, what is still read and dropped so that the client sees that reply
// rather than a reset: at most this much, for at most this long.
constexpr size_t kLingerBytes = 1 << 20;
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

void appendNumber(std::string& out, uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string_view reasonPhrase(int status) {
  const std::string_view r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return r == "<unknown-status>" ? std::string_view() : r;
}

bool wouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

// ---- Worker ----

Worker::Worker(const Router& router, const ServerOptions& options, BlockingPool* pool)
    : router_(router), options_(options), pool_(pool), roomWaiter_([this] {
        roomFreed_.store(true);
        wakeInbox();
      }) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "eventfd");
  inbox_.assign(fd);
  if (pool_ != nullptr) pool_->addWaiter(roomWaiter_);
  // Sweeping at a quarter of the shortest timeout keeps a deadline's overshoot small.
  auto shortest = std::min(options_.headerTimeout, options_.idleTimeout);
  shortest = std::min(shortest, std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
  shortest = std::min(shortest, options_.bodyRateGrace);
  sweepInterval_ = std::clamp<std::chrono::steady_clock::duration>(
      shortest / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
}

Worker::~Worker() {
  sweepTimer_.cancel();
  // Handlers that finished after the loop stopped: their connections go now, while the
  // io_context that their sockets use is still there.
  for (Connection* c = finished_.exchange(nullptr); c != nullptr;) {
    Connection* next = std::exchange(c->finishedNext_, nullptr);
    c->onPool_.reset();
    c = next;
  }
  for (Posted* p = posted_.exchange(nullptr); p != nullptr;) delete std::exchange(p, p->next);
  for (auto& c : parked_) c->onPool_.reset();
  parked_.clear();
  for (char* b : spareBuffers_) std::free(b);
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
  std::make_shared<Connection>(*this, std::move(socket))->start();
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

void Worker::link(Connection* c) {
  c->prev_ = nullptr;
  c->next_ = connections_;
  if (connections_ != nullptr) connections_->prev_ = c;
  connections_ = c;
}

void Worker::unlink(Connection* c) {
  if (c->prev_ != nullptr)
    c->prev_->next_ = c->next_;
  else if (connections_ == c)
    connections_ = c->next_;
  if (c->next_ != nullptr) c->next_->prev_ = c->prev_;
  c->prev_ = c->next_ = nullptr;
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
  // expire() only closes the socket; connections go away later, when their handlers see the
  // cancellation, so the list stays intact while it is walked.
  for (Connection* c = connections_; c != nullptr; c = c->next_) c->checkDeadline(now);
}

size_t Worker::closeLongestIdle() {
  std::vector<Connection*> idle;
  for (Connection* c = connections_; c != nullptr; c = c->next_)
    if (c->state_ == Connection::State::kIdle) idle.push_back(c);
  if (idle.empty()) return 0;
  const size_t n = std::max<size_t>(1, idle.size() / 4);
  std::nth_element(
      idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n - 1), idle.end(),
      [](const Connection* a, const Connection* b) { return a->idleSince_ < b->idleSince_; });
  // abort() closes the descriptor at once; the objects go when their waits are cancelled.
  for (size_t i = 0; i < n; ++i) idle[i]->abort();
  return n;
}

char* Worker::takeBuffer() {
  if (spareBuffers_.empty()) return static_cast<char*>(std::malloc(ReadBuffer::kStandard));
  char* b = spareBuffers_.back();
  spareBuffers_.pop_back();
  return b;
}

void Worker::giveBuffer(char* b) {
  if (spareBuffers_.size() >= kSpareBuffers) {
    std::free(b);
    return;
  }
  spareBuffers_.emplace_back(b);
}

// ---- Worker: pool dispatch ----
//
// A handler goes to the pool with the connection's own reference in onPool_; the pool thread
// pushes the connection on finished_ (a list it only ever prepends to, and the I/O thread only
// ever takes whole, so no node is reused under it) and writes the eventfd when the list was
// empty. A full queue parks the connection, unread input and all, until a pool thread frees
// a slot; nothing is refused and nothing grows.

namespace {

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

void Worker::dispatchToPool(std::shared_ptr<Connection> c) {
  c->onPool_ = c;
  // Behind connections already parked, so that they keep their order.
  if (!parked_.empty() || !tryPool(c.get())) parked_.push_back(std::move(c));
}

bool Worker::tryPool(Connection* c) {
  BlockingPool::Task task = [this, c] {
    c->runHandler();
    poolDone(c);
  };
  return pool_->tryPost(task, &roomWaiter_);
}

void Worker::poolDone(Connection* c) {
  if (PushFront(finished_, c, &Connection::finishedNext_)) wakeInbox();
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
  Connection* done = TakeOldestFirst(finished_, &Connection::finishedNext_);
  while (done != nullptr) {
    Connection* next = std::exchange(done->finishedNext_, nullptr);
    const std::shared_ptr<Connection> self = std::move(done->onPool_);
    self->startReply();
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

// ---- ReadBuffer ----

ReadBuffer::~ReadBuffer() { std::free(data_); }

char* ReadBuffer::prepare(Worker& worker, size_t n) {
  if (data_ == nullptr && n <= kStandard) {
    data_ = worker.takeBuffer();
    if (data_ == nullptr) throw std::bad_alloc();
    capacity_ = kStandard;
    heap_ = false;
  }
  if (capacity_ - size_ < n) {
    const size_t want = std::max(capacity_ * 2, size_ + n);
    char* grown = static_cast<char*>(std::malloc(want));
    if (grown == nullptr) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(grown, data_, size_);
    if (data_ != nullptr) {
      if (heap_)
        std::free(data_);
      else
        worker.giveBuffer(data_);
    }
    data_ = grown;
    capacity_ = want;
    heap_ = true;
  }
  return data_ + size_;
}

void ReadBuffer::erase(size_t from, size_t n) {
  if (n == 0) return;
  std::memmove(data_ + from, data_ + from + n, size_ - from - n);
  size_ -= n;
}

void ReadBuffer::release(Worker& worker) {
  if (data_ == nullptr || size_ != 0) return;
  if (heap_)
    std::free(data_);
  else
    worker.giveBuffer(data_);
  data_ = nullptr;
  capacity_ = 0;
  heap_ = false;
}

// ---- Connection: reading ----

Connection::Connection(Worker& worker, asio::ip::tcp::socket socket)
    : worker_(worker), socket_(std::move(socket)), parser_(worker.options().maxHeaderBytes) {}

Connection::~Connection() { worker_.unlink(this); }

void Connection::start() {
  error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  // Non-blocking both ways: Asio's synchronous calls return would_block, and sendfile on the
  // raw descriptor returns EAGAIN instead of blocking the thread.
  socket_.non_blocking(true, ec);
  socket_.native_non_blocking(true, ec);
  worker_.link(this);
  awaitRequest();
}

void Connection::awaitRequest() {
  // The last request's header goes; a pipelined request moves to the front.
  buffer_.erase(0, std::min(parser_.headerSize(), buffer_.size()));
  parser_.reset();
  // A large body's storage is not kept for the next request.
  if (body_.capacity() > kBodyRead) std::string().swap(body_);
  body_.clear();
  // The strings keep their storage for the next request (see below for an idle one).
  request_.headers = nullptr;
  request_.body = {};
  reply_.reset();
  answering_ = Answering::kRequest;
  if (buffer_.size() > 0) {
    // A pipelined request is already here. Going through the queue keeps the stack flat
    // however many requests one read brought.
    state_ = State::kHeader;
    setDeadline(worker_.options().headerTimeout);
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->resumeInput(); });
    return;
  }
  // A connection whose requests follow each other closely keeps its buffer: the read can then
  // wait in the reactor without a change to the epoll registration. Any other waits for
  // readiness with no buffer and no parser storage (both are taken when bytes arrive), and
  // the sweep parks a close-following one that falls idle. A buffer that grew for a large
  // header or body goes back at once.
  if (!following_ || buffer_.capacity() > ReadBuffer::kStandard) {
    buffer_.release(worker_);
    parser_.release();
    request_ = Request{};
  }
  state_ = State::kIdle;
  idleSince_ = Clock::now();
  deadline_ = idleSince_ + worker_.options().idleTimeout;
  readInput();
}

// Reads what the socket has, and parses it, until the request is complete or the kernel has
// nothing more. A read is tried before waiting only when the last one filled its space: after
// a short read the kernel is known to be empty, and asking again would cost a system call that
// fails.
void Connection::readInput() {
  while (isReading()) {
    if (!readFirst_) {
      if (buffer_.capacity() > 0)
        readWhenReady();
      else
        waitReadable();
      return;
    }
    char* space = nullptr;
    try {
      space = buffer_.prepare(worker_, state_ == State::kBody ? kBodyRead : kHeaderRead);
    } catch (const std::exception&) {
      abort();
      return;
    }
    const size_t room = buffer_.capacity() - buffer_.size();
    error_code ec;
    const size_t n = socket_.read_some(asio::buffer(space, room), ec);
    if (wouldBlock(ec)) {
      readFirst_ = false;
      continue;
    }
    if (ec) {
      // End of stream or reset: a request cut short has nobody left to answer.
      abort();
      return;
    }
    if (!received(n, room)) return;
  }
}

// Takes in n bytes read into room bytes of space; returns whether more input is needed.
bool Connection::received(size_t n, size_t room) {
  buffer_.commit(n);
  readFirst_ = n == room;
  if (state_ == State::kIdle) {
    state_ = State::kHeader;
    const auto now = Clock::now();
    // The wait for a first request says nothing: clients send it as soon as they connect.
    following_ = replied_ && now - idleSince_ < kFollowingGap;
    deadline_ = now + worker_.options().headerTimeout;
  } else if (state_ == State::kBody) {
    bodyBytes_ += n;
    setDeadline(worker_.options().idleTimeout);
  }
  return parseInput();
}

// A read that the reactor performs once the socket is readable, into the buffer's free room.
void Connection::readWhenReady() {
  const size_t room = buffer_.capacity() - buffer_.size();
  socket_.async_read_some(asio::buffer(buffer_.data() + buffer_.size(), room),
                          [self = shared_from_this(), room](const error_code& ec, size_t n) {
                            if (self->state_ == State::kClosed) return;
                            const bool parked = std::exchange(self->parking_, false);
                            // A read left over from before a timeout's 408: the connection is
                            // closing.
                            if (!self->isReading()) return;
                            if (ec == asio::error::operation_aborted && parked) {
                              // The sweep parked the connection: wait without a buffer from now on.
                              self->buffer_.release(self->worker_);
                              self->parser_.release();
                              self->waitReadable();
                              return;
                            }
                            if (ec) {
                              self->abort();
                              return;
                            }
                            if (self->received(n, room)) self->readInput();
                          });
}

void Connection::waitReadable() {
  socket_.async_wait(asio::socket_base::wait_read,
                     [self = shared_from_this()](const error_code& ec) {
                       if (ec) {
                         self->abort();
                         return;
                       }
                       self->readFirst_ = true;
                       self->readInput();
                     });
}

void Connection::resumeInput() {
  if (parseInput()) readInput();
}

// Parses what the buffer holds; returns whether the request needs more bytes.
bool Connection::parseInput() {
  if (state_ != State::kHeader && state_ != State::kBody) return false;
  try {
    if (state_ == State::kHeader) {
      switch (parser_.parseHeader(buffer_.view())) {
        case RequestParser::Result::kNeedMore:
          return true;
        case RequestParser::Result::kError:
          refuseRequest(parser_.errorStatus());
          return false;
        case RequestParser::Result::kDone:
          if (!onHeader()) return false;
          break;
      }
    }
    const size_t at = parser_.headerSize();
    size_t used = 0;
    const auto result = parser_.parseBody(buffer_.view(at), used, body_, bodyLimit_);
    // Body bytes are copied out; the header stays at the front for the handler.
    buffer_.erase(at, used);
    switch (result) {
      case RequestParser::Result::kNeedMore:
        return true;
      case RequestParser::Result::kError:
        if (parser_.errorStatus() == 413)
          refuseBody();
        else
          refuseRequest(parser_.errorStatus());
        return false;
      case RequestParser::Result::kDone:
        dispatch();
        return false;
    }
  } catch (const std::exception&) {
    abort();
  }
  return false;
}

// Returns whether the body is to be read now.
bool Connection::onHeader() {
  if (!ParseTargetInto(request_, parser_.method(), parser_.target())) {
    refuseRequest(400);
    return false;
  }
  request_.version = parser_.version();
  request_.headers = &parser_.headers();
  decision_ = worker_.router().resolve(request_);
  headRequest_ = parser_.isHead();
  keepAlive_ = parser_.keepAlive();
  if (parser_.framing() == RequestParser::Framing::kNone) {
    dispatch();
    return false;
  }
  // The route decides how much body it takes (OPTIONS "*" a short one that is dropped); a
  // longer one is never read.
  bodyLimit_ =
      worker_.router().policyOf(decision_).maxBodyBytes.value_or(worker_.options().maxBodyBytes);
  if (parser_.framing() == RequestParser::Framing::kLength) {
    if (parser_.contentLength() > bodyLimit_) {
      refuseBody();
      return false;
    }
    body_.reserve(static_cast<size_t>(std::min<uint64_t>(parser_.contentLength(), kBodyRead)));
  }
  state_ = State::kBody;
  bodyStart_ = Clock::now();
  bodyBytes_ = buffer_.size() - parser_.headerSize();
  setDeadline(worker_.options().idleTimeout);
  if (parser_.expectsContinue() && bodyBytes_ == 0) {
    sendContinue();
    return false;
  }
  return true;
}

void Connection::sendContinue() {
  error_code ec;
  const size_t n = socket_.send(asio::buffer(kContinue), 0, ec);
  if (!ec && n == kContinue.size()) {
    resumeInput();
    return;
  }
  if (ec && !wouldBlock(ec)) {
    abort();
    return;
  }
  const size_t sent = ec ? 0 : n;
  asio::async_write(socket_, asio::buffer(kContinue.substr(sent)),
                    [self = shared_from_this()](const error_code& e, size_t) {
                      if (e) {
                        self->abort();
                        return;
                      }
                      self->resumeInput();
                    });
}

// ---- Connection: answering ----

void Connection::dispatch() {
  // The buffer may have moved while the body was read; the fields follow it.
  parser_.rebase(buffer_.data());
  request_.body = body_;
  state_ = State::kHandling;
  deadline_ = Clock::time_point::max();
  reply_.emplace();
  const RoutePolicy& policy = worker_.router().policyOf(decision_);
  if (worker_.blockingPool() != nullptr && policy.blocking) {
    if (!answeredWithoutPool(policy)) {
      runHandlerOnPool();
      return;
    }
  } else {
    runHandler();
  }
  startReply();
}

// A blocking route may still answer at once what needs nothing that can wait (a small
// document whose pages are in memory): two thread hand-offs cost more than such a request.
bool Connection::answeredWithoutPool(const RoutePolicy& policy) {
  bool answered = false;
  try {
    answered = policy.answerWithoutBlocking(*reply_, request_);
  } catch (const std::exception&) {
    answered = false;
  }
  if (!answered) reply_.emplace();
  return answered;
}

void Connection::runHandler() {
  try {
    worker_.router().serve(*reply_, request_, decision_);
  } catch (const std::exception&) {
    plainReply(500);
    keepAlive_ = false;
  }
}

// The handler runs on a pool thread while the connection waits in kHandling: nothing on the
// I/O thread touches the request, parser, buffer or reply meanwhile (the deadline is off, so
// the sweep leaves it alone). The reply starts back on the connection's own thread, which
// also holds the last reference (see the pool dispatch).
void Connection::runHandlerOnPool() { worker_.dispatchToPool(shared_from_this()); }

void Connection::refuseBody() {
  parser_.rebase(buffer_.data());
  state_ = State::kHandling;
  deadline_ = Clock::time_point::max();
  keepAlive_ = false;
  request_.body = {};
  reply_.emplace();
  try {
    const RoutePolicy& policy = worker_.router().policyOf(decision_);
    if (request_.target == "*") {
      worker_.router().serve(*reply_, request_, decision_);
    } else if (policy.onBodyTooLarge) {
      policy.onBodyTooLarge(*reply_, request_);
    } else if (worker_.options().onBodyTooLarge) {
      worker_.options().onBodyTooLarge(*reply_, request_);
    } else {
      plainReply(413);
    }
  } catch (const std::exception&) {
    plainReply(413);
  }
  startReply();
}

void Connection::refuseRequest(int status) {
  state_ = State::kHandling;
  deadline_ = Clock::time_point::max();
  answering_ = Answering::kRefusal;
  keepAlive_ = false;
  headRequest_ = false;
  request_ = Request{};
  plainReply(status);
  startReply();
}

void Connection::plainReply(int status) {
  reply_.emplace();
  reply_->header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
  reply_->writeHeader(status);
  std::string body;
  appendNumber(body, static_cast<uint64_t>(status));
  body.push_back(' ');
  body.append(reasonPhrase(status));
  reply_->write(body);
}

// ---- Connection: writing ----

void Connection::startReply() {
  decideFraming();
  head_.clear();
  serialiseHead();
  out_.clear();
  outFirst_ = 0;
  out_.push_back(asio::buffer(head_));
  nextPart_ = 0;
  fileLeft_ = 0;
  file_ = reply_->file();
  if (streamingReply()) {
    beginStream();
  } else if (sendBody_) {
    queueParts();
  }
  state_ = State::kWriting;
  setDeadline(worker_.options().idleTimeout);
  continueWrite();
}

// What the head says about the body and the connection, before any byte of it is written.
void Connection::decideFraming() {
  const ReplyWriter& w = *reply_;
  status_ = w.status();
  if (status_ < 100 || status_ > 999) status_ = 500;
  const bool bodyAllowed = status_ >= 200 && status_ != 204 && status_ != 304;
  sendBody_ = bodyAllowed && !headRequest_;
  addLength_ = bodyAllowed;
  if (w.closeRequested()) keepAlive_ = false;
  for (const auto& field : w.sentHeaders()) {
    if (field.name() == bhttp::field::content_length && bodyAllowed) {
      addLength_ = false;
      // A declared length that the body does not fill would desynchronise the stream.
      uint64_t declared = 0;
      const std::string_view v = field.value();
      const auto r = std::from_chars(v.data(), v.data() + v.size(), declared);
      if (sendBody_ && (r.ec != std::errc() || declared != w.bodySize())) keepAlive_ = false;
    } else if (field.name() == bhttp::field::connection &&
               base::ListHasToken(field.value(), "close")) {
      keepAlive_ = false;
    }
  }
  if (streamingReply()) decideStreamFraming();
}

// Written with one bound computed first and plain copies after, since every reply runs it.
void Connection::serialiseHead() {
  const bool bodyAllowed = status_ >= 200 && status_ != 204 && status_ != 304;
  const Headers& fields = reply_->sentHeaders();
  const std::string_view reason = reasonPhrase(status_);
  size_t bound = 16 + reason.size() + 2 + 40 + 40 + 2 + worker_.dateLine().size();
  for (const auto& field : fields) bound += field.name_string().size() + field.value().size() + 4;
  head_.resize(bound);
  char* const start = head_.data();
  char* p = start;
  auto put = [&p](std::string_view v) {
    if (v.empty()) return;  // an unknown status's empty reason has no data pointer
    std::memcpy(p, v.data(), v.size());
    p += v.size();
  };
  auto putNumber = [&p](uint64_t v) { p = std::to_chars(p, p + 20, v).ptr; };
  put("HTTP/1.1 ");
  putNumber(static_cast<uint64_t>(status_));
  put(" ");
  put(reason);
  put("\r\n");
  bool haveDate = false;
  for (const auto& field : fields) {
    switch (field.name()) {
      case bhttp::field::content_length:
        if (!bodyAllowed || streamingReply()) continue;
        break;
      case bhttp::field::transfer_encoding:
      case bhttp::field::connection:
        continue;  // the framing and the connection are ours
      case bhttp::field::date:
        haveDate = true;
        break;
      default:
        break;
    }
    put(field.name_string());
    put(": ");
    put(field.value());
    put("\r\n");
  }
  if (!haveDate) put(worker_.dateLine());
  // In the room of the Content-Length line, which a stream does not have.
  if (streamingReply() && chunked_) put("Transfer-Encoding: chunked\r\n");
  if (addLength_) {
    put("Content-Length: ");
    putNumber(reply_->bodySize());
    put("\r\n");
  }
  if (request_.version >= 11 || answering_ == Answering::kRefusal) {
    if (!keepAlive_) put("Connection: close\r\n");
  } else if (keepAlive_) {
    put("Connection: keep-alive\r\n");
  }
  put("\r\n");
  head_.resize(static_cast<size_t>(p - start));
}

// Queues the byte parts up to the next file region (which becomes the current file region).
void Connection::queueParts() {
  const auto& parts = reply_->parts();
  while (nextPart_ < parts.size()) {
    const auto& part = parts[nextPart_++];
    if (const auto* bytes = std::get_if<std::string>(&part)) {
      if (!bytes->empty()) out_.push_back(asio::buffer(*bytes));
      continue;
    }
    if (const auto* shared = std::get_if<ReplyWriter::SharedBytes>(&part)) {
      out_.push_back(asio::buffer(shared->bytes));
      continue;
    }
    if (const auto* region = std::get_if<ReplyWriter::FileRegion>(&part)) {
      fileOffset_ = region->offset;
      fileLeft_ = region->length;
      return;
    }
  }
}

void Connection::continueWrite() {
  for (;;) {
    if (state_ == State::kClosed) return;
    WriteStep step;
    if (outFirst_ < out_.size())
      step = writeBytes();
    else if (fileLeft_ > 0)
      step = writeFileRegion();
    else
      step = nextParts();
    switch (step) {
      case WriteStep::kProgress:
        continue;
      case WriteStep::kFinished:
        if (stream_) {
          continueStream();
          return;
        }
        finishReply();
        return;
      case WriteStep::kFailed:
        abort();
        return;
      case WriteStep::kBlocked:
        socket_.async_wait(asio::socket_base::wait_write,
                           [self = shared_from_this()](const error_code& ec) {
                             if (ec) {
                               self->abort();
                               return;
                             }
                             self->continueWrite();
                           });
        return;
    }
  }
}

// Gathered bytes: the head and the byte parts queued with it.
Connection::WriteStep Connection::writeBytes() {
  // More to come (a file region or later parts): let the kernel fill whole segments.
  const bool more = fileLeft_ > 0 || (sendBody_ && nextPart_ < reply_->parts().size());
  error_code ec;
  const std::span<const asio::const_buffer> pending(out_.data() + outFirst_,
                                                    out_.size() - outFirst_);
  size_t n = socket_.send(pending, more ? MSG_MORE : 0, ec);
  if (wouldBlock(ec)) return WriteStep::kBlocked;
  if (ec) return WriteStep::kFailed;
  setDeadline(worker_.options().idleTimeout);
  while (n > 0 && outFirst_ < out_.size()) {
    const size_t size = out_[outFirst_].size();
    if (n >= size) {
      n -= size;
      ++outFirst_;
    } else {
      out_[outFirst_] += n;
      n = 0;
    }
  }
  return WriteStep::kProgress;
}

// A region of the adopted file, by sendfile.
Connection::WriteStep Connection::writeFileRegion() {
  // A region without an adopted file: nothing can fill the declared length.
  if (file_ < 0) return WriteStep::kFailed;
  auto offset = static_cast<off_t>(fileOffset_);
  const ssize_t n = ::sendfile(socket_.native_handle(), file_, &offset,
                               static_cast<size_t>(std::min(fileLeft_, kSendfileChunk)));
  if (n < 0 && errno == EINTR) return WriteStep::kProgress;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WriteStep::kBlocked;
  // An error, or the file ended early: the promised length cannot be sent.
  if (n <= 0) return WriteStep::kFailed;
  setDeadline(worker_.options().idleTimeout);
  fileOffset_ += static_cast<uint64_t>(n);
  fileLeft_ -= static_cast<uint64_t>(n);
  return WriteStep::kProgress;
}

// The parts after a file region, or the end of the reply.
Connection::WriteStep Connection::nextParts() {
  if (!sendBody_ || nextPart_ >= reply_->parts().size()) return WriteStep::kFinished;
  out_.clear();
  outFirst_ = 0;
  queueParts();
  return WriteStep::kProgress;
}

void Connection::finishReply() {
  replied_ = true;
  // The reply's file closes here, with the writer.
  reply_.reset();
  out_.clear();
  if (!keepAlive_) {
    lingeringClose();
    return;
  }
  awaitRequest();
}

// ---- Connection: closing ----

void Connection::lingeringClose() {
  request_ = Request{};
  parser_.reset();
  state_ = State::kClosing;
  setDeadline(std::min(worker_.options().idleTimeout,
                       std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime)));
  error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) {
    abort();
    return;
  }
  drained_ = 0;
  drain();
}

void Connection::drain() {
  if (state_ != State::kClosing) return;
  buffer_.erase(0, buffer_.size());
  char* space = nullptr;
  try {
    space = buffer_.prepare(worker_, kHeaderRead);
  } catch (const std::exception&) {
    abort();
    return;
  }
  socket_.async_read_some(asio::buffer(space, kHeaderRead),
                          [self = shared_from_this()](const error_code& ec, size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ > kLingerBytes) {
                              self->abort();
                              return;
                            }
                            self->drain();
                          });
}

void Connection::abort() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  deadline_ = Clock::time_point::max();
  error_code ec;
  socket_.close(ec);
}

void Connection::checkDeadline(Clock::time_point now) {
  if (state_ == State::kIdle && !parking_ && buffer_.capacity() > 0 && buffer_.size() == 0 &&
      now - idleSince_ >= kParkAfter) {
    // Cancelling the pending read hands the buffer back (see readWhenReady).
    parking_ = true;
    error_code ec;
    socket_.cancel(ec);
  }
  // A body that trickles in below the floor rate holds the connection as surely as one that
  // stops, only without ever passing the per-pause deadline.
  if (state_ == State::kBody && now - bodyStart_ >= worker_.options().bodyRateGrace) {
    const double seconds = std::chrono::duration<double>(now - bodyStart_).count();
    if (static_cast<double>(bodyBytes_) <
        static_cast<double>(worker_.options().bodyMinRate) * seconds) {
      refuseRequest(408);
      return;
    }
  }
  if (deadline_ > now) return;
  if (state_ == State::kHeader || state_ == State::kBody) {
    refuseRequest(408);
    return;
  }
  // Pending waits finish with operation_aborted and release the connection.
  abort();
}

}  // namespace http
