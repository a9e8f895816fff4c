#include "http/connection.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <span>

#include "base/ascii.h"
#include "base/http_date.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// Read sizes: a request header is usually a few hundred bytes; bodies come in larger bites.
constexpr size_t kHeaderRead = 4096;
constexpr size_t kBodyRead = 64 << 10;
// The read buffer that an idle connection may keep.
constexpr size_t kIdleBufferMax = 8 << 10;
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
    : router_(router), options_(options), pool_(pool) {
  // Sweeping at a quarter of the shortest timeout keeps a deadline's overshoot small.
  auto shortest = std::min(options_.headerTimeout, options_.idleTimeout);
  shortest = std::min(shortest, std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
  sweepInterval_ = std::clamp<std::chrono::steady_clock::duration>(
      shortest / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
}

Worker::~Worker() { sweepTimer_.cancel(); }

void Worker::start() { armSweep(); }

void Worker::run() {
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
  for (Connection* c = connections_; c != nullptr; c = c->next_) {
    if (c->deadline_ <= now) c->expire();
  }
}

// ---- Connection: reading ----

Connection::Connection(Worker& worker, asio::ip::tcp::socket socket)
    : worker_(worker), socket_(std::move(socket)) {}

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
  parser_.reset();
  request_ = Request{};
  reply_.reset();
  if (buffer_.size() > 0) {
    // A pipelined request is already here. Going through the queue keeps the stack flat
    // however many requests one read brought.
    state_ = State::kHeader;
    setDeadline(worker_.options().headerTimeout);
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->parseInput(); });
    return;
  }
  // A buffer that grew for a large header or body goes back to the heap; the small one stays
  // for the next request, which keeps an idle connection at a few KiB.
  if (buffer_.capacity() > kIdleBufferMax) buffer_.shrink_to_fit();
  state_ = State::kIdle;
  setDeadline(worker_.options().idleTimeout);
  readInput();
}

// Reads what the socket has. Asio tries the read at once and waits for readiness only when
// the kernel has nothing yet, without touching the epoll registration.
void Connection::readInput() {
  if (state_ == State::kClosed) return;
  const size_t want = state_ == State::kBody ? kBodyRead : kHeaderRead;
  asio::mutable_buffer space;
  try {
    space = buffer_.prepare(want);
  } catch (const std::exception&) {
    abort();
    return;
  }
  socket_.async_read_some(
      space, [self = shared_from_this()](const error_code& ec, size_t n) { self->onRead(ec, n); });
}

void Connection::onRead(const error_code& ec, size_t n) {
  if (state_ == State::kClosed) return;
  if (ec) {
    // End of stream or reset: a request cut short has nobody left to answer.
    abort();
    return;
  }
  buffer_.commit(n);
  if (state_ == State::kIdle) {
    state_ = State::kHeader;
    setDeadline(worker_.options().headerTimeout);
  } else if (state_ == State::kBody) {
    setDeadline(worker_.options().idleTimeout);
  }
  parseInput();
}

void Connection::parseInput() {
  if (state_ == State::kClosed) return;
  try {
    if (!parser_) {
      parser_.emplace();
      parser_->header_limit(worker_.options().maxHeaderBytes);
      // The body cap is set once the header is in: a declared length above it must still
      // let the header be parsed, so that the refusal can see the request.
      parser_->body_limit(boost::none);
    }
    error_code ec;
    if (!parser_->is_header_done()) {
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) {
        readInput();
        return;
      }
      if (ec == bhttp::error::header_limit) {
        refuseRequest(431);
        return;
      }
      if (ec == bhttp::error::bad_version && isOtherHttpVersion()) {
        refuseRequest(505);
        return;
      }
      if (ec) {
        refuseRequest(400);
        return;
      }
      onHeader();
      return;
    }
    while (!parser_->is_done()) {
      if (buffer_.size() == 0) {
        readInput();
        return;
      }
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) {
        readInput();
        return;
      }
      if (ec == bhttp::error::body_limit) {
        refuseBody();
        return;
      }
      if (ec) {
        refuseRequest(400);
        return;
      }
    }
    dispatch();
  } catch (const std::exception&) {
    abort();
  }
}

// Whether the request line that the parser refused ends in a well-formed version other
// than 1.0 and 1.1 ("HTTP/2.0"), rather than in something that is no version at all.
bool Connection::isOtherHttpVersion() const {
  const auto data = buffer_.data();
  std::string_view line(static_cast<const char*>(data.data()), data.size());
  line = line.substr(0, line.find("\r\n"));
  const size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view v = line.substr(space + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

void Connection::onHeader() {
  auto& message = parser_->get();
  const unsigned version = message.version();
  auto parsed = ParseTarget(message.method_string(), message.target());
  if (!parsed) {
    refuseRequest(400);
    return;
  }
  request_ = std::move(*parsed);
  request_.version = version >= 11 ? 11 : 10;
  request_.headers = &message.base();
  headRequest_ = message.method() == bhttp::verb::head;
  keepAlive_ = message.keep_alive();
  if (parser_->is_done()) {
    dispatch();
    return;
  }
  // The route decides how much body it takes (OPTIONS "*" a short one that is dropped); a
  // longer one is never read.
  const uint64_t limit =
      worker_.router().policyFor(request_).maxBodyBytes.value_or(worker_.options().maxBodyBytes);
  if (const auto length = parser_->content_length(); length && *length > limit) {
    refuseBody();
    return;
  }
  parser_->body_limit(limit);
  parser_->eager(true);
  state_ = State::kBody;
  setDeadline(worker_.options().idleTimeout);
  const auto expect = message.find(bhttp::field::expect);
  if (request_.version >= 11 && expect != message.end() &&
      base::EqualsIgnoreCase(expect->value(), "100-continue") && buffer_.size() == 0) {
    sendContinue();
    return;
  }
  parseInput();
}

void Connection::sendContinue() {
  error_code ec;
  const size_t n = socket_.send(asio::buffer(kContinue), 0, ec);
  if (!ec && n == kContinue.size()) {
    parseInput();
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
                      self->parseInput();
                    });
}

// ---- Connection: answering ----

void Connection::dispatch() {
  request_.body = parser_->get().body();
  state_ = State::kHandling;
  deadline_ = Clock::time_point::max();
  reply_.emplace();
  if (BlockingPool* pool = worker_.blockingPool();
      pool != nullptr && worker_.router().policyFor(request_).blocking) {
    runHandlerOnPool(*pool);
    return;
  }
  runHandler();
  startReply();
}

void Connection::runHandler() {
  try {
    worker_.router().serve(*reply_, request_);
  } catch (const std::exception&) {
    plainReply(500);
    keepAlive_ = false;
  }
}

// The handler runs on a pool thread while the connection waits in kHandling: nothing on the
// I/O thread touches the request, parser, buffer or reply meanwhile (the deadline is off, so
// the sweep leaves it alone). The reply starts back on the connection's own thread.
void Connection::runHandlerOnPool(BlockingPool& pool) {
  pool.post([self = shared_from_this(), executor = socket_.get_executor()]() mutable {
    self->runHandler();
    // The pool thread keeps no reference: the connection must end on its own thread.
    asio::post(executor, [self = std::move(self)] { self->startReply(); });
  });
}

void Connection::refuseBody() {
  state_ = State::kHandling;
  deadline_ = Clock::time_point::max();
  keepAlive_ = false;
  request_.body = {};
  reply_.emplace();
  try {
    const RoutePolicy& policy = worker_.router().policyFor(request_);
    if (request_.target == "*") {
      worker_.router().serve(*reply_, request_);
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

void Connection::startReply() {
  if (reply_->closeRequested()) keepAlive_ = false;
  head_.clear();
  appendHead();
  out_.clear();
  outFirst_ = 0;
  out_.push_back(asio::buffer(head_));
  nextPart_ = 0;
  fileLeft_ = 0;
  file_ = reply_->file();
  if (sendBody_) queueParts();
  state_ = State::kWriting;
  setDeadline(worker_.options().idleTimeout);
  continueWrite();
}

void Connection::appendHead() {
  const ReplyWriter& w = *reply_;
  int status = w.status();
  if (status < 100 || status > 999) status = 500;
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  sendBody_ = bodyAllowed && !headRequest_;

  head_ += "HTTP/1.1 ";
  appendNumber(head_, static_cast<uint64_t>(status));
  head_.push_back(' ');
  head_.append(reasonPhrase(status));
  head_ += "\r\n";

  bool haveLength = false, haveDate = false;
  for (const auto& field : w.sentHeaders()) {
    switch (field.name()) {
      case bhttp::field::content_length: {
        if (!bodyAllowed) continue;
        haveLength = true;
        // A declared length that the body does not fill would desynchronise the stream.
        uint64_t declared = 0;
        const std::string_view v = field.value();
        const auto r = std::from_chars(v.data(), v.data() + v.size(), declared);
        if (sendBody_ && (r.ec != std::errc() || declared != w.bodySize())) keepAlive_ = false;
        break;
      }
      case bhttp::field::transfer_encoding:
        continue;  // the framing is ours
      case bhttp::field::connection:
        if (base::ListHasToken(field.value(), "close")) keepAlive_ = false;
        continue;  // the Connection header is ours too
      case bhttp::field::date:
        haveDate = true;
        break;
      default:
        break;
    }
    head_.append(field.name_string());
    head_ += ": ";
    head_.append(field.value());
    head_ += "\r\n";
  }
  if (!haveDate) head_.append(worker_.dateLine());
  if (bodyAllowed && !haveLength) {
    head_ += "Content-Length: ";
    appendNumber(head_, w.bodySize());
    head_ += "\r\n";
  }
  if (request_.version >= 11 || request_.method.empty()) {
    if (!keepAlive_) head_ += "Connection: close\r\n";
  } else if (keepAlive_) {
    head_ += "Connection: keep-alive\r\n";
  }
  head_ += "\r\n";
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
    if (outFirst_ < out_.size()) {
      // More to come (a file region or later parts): let the kernel fill whole segments.
      const bool more = fileLeft_ > 0 || (sendBody_ && nextPart_ < reply_->parts().size());
      error_code ec;
      const std::span<const asio::const_buffer> pending(out_.data() + outFirst_,
                                                        out_.size() - outFirst_);
      size_t n = socket_.send(pending, more ? MSG_MORE : 0, ec);
      if (wouldBlock(ec)) break;
      if (ec) {
        abort();
        return;
      }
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
      continue;
    }
    if (fileLeft_ > 0) {
      if (file_ < 0) {
        abort();  // a region without an adopted file: nothing can fill the declared length
        return;
      }
      auto offset = static_cast<off_t>(fileOffset_);
      const ssize_t n = ::sendfile(socket_.native_handle(), file_, &offset,
                                   static_cast<size_t>(std::min(fileLeft_, kSendfileChunk)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        // An error, or the file ended early: the promised length cannot be sent.
        abort();
        return;
      }
      setDeadline(worker_.options().idleTimeout);
      fileOffset_ += static_cast<uint64_t>(n);
      fileLeft_ -= static_cast<uint64_t>(n);
      continue;
    }
    if (sendBody_ && nextPart_ < reply_->parts().size()) {
      out_.clear();
      outFirst_ = 0;
      queueParts();
      continue;
    }
    finishReply();
    return;
  }
  socket_.async_wait(asio::socket_base::wait_write,
                     [self = shared_from_this()](const error_code& ec) {
                       if (ec) {
                         self->abort();
                         return;
                       }
                       self->continueWrite();
                     });
}

void Connection::finishReply() {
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
  parser_.reset();
  request_ = Request{};
  state_ = State::kClosing;
  setDeadline(std::min(worker_.options().idleTimeout,
                       std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime)));
  error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) {
    abort();
    return;
  }
  buffer_.clear();
  drained_ = 0;
  drain();
}

void Connection::drain() {
  if (state_ != State::kClosing) return;
  buffer_.clear();
  socket_.async_read_some(buffer_.prepare(kHeaderRead),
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

void Connection::expire() {
  // Pending waits finish with operation_aborted and release the connection.
  abort();
}

}  // namespace http
