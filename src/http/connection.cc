#include "http/connection.h"

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <charconv>
#include <exception>
#include <utility>

#include "http/connection_io.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using connection_io::kHeaderRead;
using connection_io::ReasonPhrase;

// How long a connection waits for its next request with a read buffer before it gives the
// buffer back.
constexpr std::chrono::milliseconds kParkAfter{1000};
// After the last reply, what is still read and dropped (for at most kLingerTime).
constexpr size_t kLingerBytes = 1 << 20;

void appendNumber(std::string& out, uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

Connection::Connection(Worker& worker, asio::ip::tcp::socket socket)
    : worker_(worker), socket_(std::move(socket)), in_(worker.options().maxHeaderBytes) {}

void Connection::start() {
  error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  const auto remote = socket_.remote_endpoint(ec);
  if (!ec) {
    peer_ = remote.address();
    if (peer_.is_v6() && peer_.to_v6().is_v4_mapped())
      peer_ = asio::ip::make_address_v4(asio::ip::v4_mapped, peer_.to_v6());
  }
  // Non-blocking both ways: Asio's synchronous calls return would_block, and sendfile on the
  // raw descriptor returns EAGAIN instead of blocking the thread.
  socket_.non_blocking(true, ec);
  socket_.native_non_blocking(true, ec);
  if (worker_.options().tls) {
    tls_ = std::make_unique<TlsSession>(worker_.options().tls->current(), socket_.native_handle());
    if (!tls_->valid()) {
      tls_.reset();
      abort();
      return;
    }
    state_ = State::kHandshake;
    in_.since = Clock::now();
    setDeadline(worker_.options().headerTimeout);
    continueHandshake();
    return;
  }
  awaitRequest();
}

void Connection::continueHandshake() {
  if (state_ != State::kHandshake) return;
  auto wait = [this](asio::socket_base::wait_type type) {
    socket_.async_wait(type, [self = shared_from_this()](const error_code& ec) {
      if (ec) {
        self->abort();
        return;
      }
      self->continueHandshake();
    });
  };
  switch (tls_->handshake()) {
    case TlsSession::Status::kDone:
      // The first request often travels with the client's last handshake message.
      in_.readFirst = true;
      awaitRequest();
      return;
    case TlsSession::Status::kWantRead:
      wait(asio::socket_base::wait_read);
      return;
    case TlsSession::Status::kWantWrite:
      wait(asio::socket_base::wait_write);
      return;
    case TlsSession::Status::kClosed:
      abort();
      return;
  }
}

// ---- Connection: answering ----

void Connection::dispatch() {
  // The buffer may have moved while the body was read; the fields follow it.
  in_.parser.rebase(in_.buffer.data());
  request_.body = in_.body;
  state_ = State::kHandling;
  deadline_ = Clock::time_point::max();
  reply_.emplace();
  guardPassed_ = false;
  const RoutePolicy& policy = worker_.router().policyOf(decision_);
  if (!worker_.hasPool() || !policy.blocking) {
    runHandler();
    startReply();
    return;
  }
  // A blocking route may still answer at once what needs nothing that can wait (a small
  // document whose pages are in memory): two thread hand-offs cost more than such a request.
  // When it cannot, the handler runs on the pool behind the guard that has passed here.
  if (policy.tryWithoutBlocking) {
    Attempt attempt = Attempt::kToPool;
    try {
      attempt = policy.attemptWithoutBlocking(*reply_, request_);
      guardPassed_ = attempt == Attempt::kToPool;
    } catch (const std::exception&) {
      // What it wrote goes; the route runs whole on the pool.
      reply_.emplace();
    }
    if (attempt != Attempt::kToPool) {
      startReply();
      return;
    }
  }
  // The handler runs on a pool thread while the connection waits in kHandling: nothing on
  // the I/O thread touches the request, parser, buffer or reply meanwhile (the deadline is
  // off, so the sweep leaves it alone). The reply starts back on this thread (replyFromPool),
  // which also holds the last reference.
  worker_.dispatchToPool(shared_from_this());
}

void Connection::runHandler() {
  try {
    if (guardPassed_)
      worker_.router().serveHandler(*reply_, request_, decision_);
    else
      worker_.router().serve(*reply_, request_, decision_);
  } catch (const std::exception&) {
    plainReply(500);
    keepAlive_ = false;
  }
}

void Connection::handleOnPool() { runHandler(); }

void Connection::refuseBody() {
  in_.parser.rebase(in_.buffer.data());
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
  body.append(ReasonPhrase(status));
  reply_->write(body);
}

// ---- Connection: closing ----

void Connection::lingeringClose() {
  request_ = Request{};
  in_.parser.reset();
  state_ = State::kClosing;
  setDeadline(std::min(worker_.options().idleTimeout, kLingerTime));
  if (tls_) tls_->shutdown();
  error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) {
    abort();
    return;
  }
  in_.drained = 0;
  drain();
}

void Connection::drain() {
  if (state_ != State::kClosing) return;
  in_.buffer.erase(0, in_.buffer.size());
  char* space = nullptr;
  try {
    space = in_.buffer.prepare(worker_.spareBuffers(), kHeaderRead);
  } catch (const std::exception&) {
    abort();
    return;
  }
  socket_.async_read_some(asio::buffer(space, kHeaderRead),
                          [self = shared_from_this()](const error_code& ec, size_t n) {
                            self->in_.drained += n;
                            if (ec || self->in_.drained > kLingerBytes) {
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
  if (tls_) tls_->detach();
  error_code ec;
  socket_.close(ec);
}

void Connection::checkDeadline(Clock::time_point now) {
  if (state_ == State::kIdle && !in_.parking && in_.buffer.capacity() > 0 &&
      in_.buffer.size() == 0 && now - in_.since >= kParkAfter) {
    // Cancelling the pending read hands the buffer back (see readWhenReady).
    in_.parking = true;
    error_code ec;
    socket_.cancel(ec);
  }
  // A body that trickles in below the floor rate holds the connection as surely as one that
  // stops, only without ever passing the per-pause deadline.
  if (state_ == State::kBody && now - in_.since >= worker_.options().bodyRateGrace) {
    const double seconds = std::chrono::duration<double>(now - in_.since).count();
    if (static_cast<double>(in_.bodyBytes) <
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

std::optional<Connection::Clock::time_point> Connection::unusedSince(Clock::time_point now) const {
  if (state_ == State::kIdle || state_ == State::kHandshake) return in_.since;
  if (state_ != State::kHeader && state_ != State::kBody) return std::nullopt;
  // A request whose header or body comes in below the floor rate holds the descriptor as
  // surely as an idle connection; one that comes in faster is being served, however long it
  // has taken so far. The request's bytes count against the time since the current part
  // began, so that a body whose first bytes are still on their way is not slow at once.
  // Until the header is complete the buffer holds just it.
  const uint64_t bytes =
      state_ == State::kHeader ? in_.buffer.size() : in_.parser.headerSize() + in_.bodyBytes;
  const double seconds = std::chrono::duration<double>(now - in_.since).count();
  const auto floor = static_cast<double>(worker_.options().bodyMinRate);
  if (static_cast<double>(bytes) >= floor * seconds) return std::nullopt;
  return in_.since;
}

}  // namespace http
