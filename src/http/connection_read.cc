// A connection's reading: waiting for a request, reading and parsing its header and body.
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <string_view>
#include <utility>

#include "http/connection.h"
#include "http/connection_io.h"

namespace http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using connection_io::kBodyRead;
using connection_io::kHeaderRead;
using connection_io::WouldBlock;

// A request that came this soon after the previous reply marks a client that sends the next
// one as soon: its connection keeps the read buffer while it waits.
constexpr std::chrono::milliseconds kFollowingGap{20};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

void Connection::awaitRequest() {
  // The last request's header goes; a pipelined request moves to the front.
  in_.buffer.erase(0, std::min(in_.parser.headerSize(), in_.buffer.size()));
  in_.parser.reset();
  // A large body's storage is not kept for the next request.
  if (in_.body.capacity() > kBodyRead) std::string().swap(in_.body);
  in_.body.clear();
  // The strings keep their storage for the next request (see below for an idle one).
  request_.headers = nullptr;
  request_.body = {};
  reply_.reset();
  answering_ = Answering::kRequest;
  if (in_.buffer.size() > 0) {
    // A pipelined request is already here. Going through the queue keeps the stack flat
    // however many requests one read brought.
    state_ = State::kHeader;
    setDeadline(worker_.options().headerTimeout);
    in_.since = Clock::now();
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->resumeInput(); });
    return;
  }
  // A connection whose requests follow each other closely keeps its buffer: the read can then
  // wait in the reactor without a change to the epoll registration. Any other waits for
  // readiness with no buffer and no parser storage (both are taken when bytes arrive), and
  // the sweep parks a close-following one that falls idle. A buffer that grew for a large
  // header or body goes back at once.
  if (!in_.following || in_.buffer.capacity() > ReadBuffer::kStandard) {
    in_.buffer.release(worker_.spareBuffers());
    in_.parser.release();
    request_ = Request{};
  }
  state_ = State::kIdle;
  in_.since = Clock::now();
  deadline_ = in_.since + worker_.options().idleTimeout;
  readInput();
}

// Reads what the socket has, and parses it, until the request is complete or the kernel has
// nothing more. A read is tried before waiting only when the last one filled its space: after
// a short read the kernel is known to be empty, and asking again would cost a system call that
// fails.
void Connection::readInput() {
  while (isReading()) {
    if (!in_.readFirst) {
      if (in_.buffer.capacity() > 0)
        readWhenReady();
      else
        waitReadable();
      return;
    }
    char* space = nullptr;
    try {
      space = in_.buffer.prepare(worker_.spareBuffers(),
                                 state_ == State::kBody ? kBodyRead : kHeaderRead);
    } catch (const std::exception&) {
      abort();
      return;
    }
    const size_t room = in_.buffer.capacity() - in_.buffer.size();
    if (tls_) {
      size_t n = 0;
      switch (tls_->read(space, room, n)) {
        case TlsSession::Status::kDone:
          if (!received(n, room)) return;
          continue;
        case TlsSession::Status::kWantRead:
          in_.readFirst = false;
          continue;
        case TlsSession::Status::kWantWrite:
          // The session answers the peer first (a key update) and the socket is full.
          socket_.async_wait(asio::socket_base::wait_write,
                             [self = shared_from_this()](const error_code& ec) {
                               if (ec) {
                                 self->abort();
                                 return;
                               }
                               self->readInput();
                             });
          return;
        case TlsSession::Status::kClosed:
          abort();
          return;
      }
    }
    error_code ec;
    const size_t n = socket_.read_some(asio::buffer(space, room), ec);
    if (WouldBlock(ec)) {
      in_.readFirst = false;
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
  in_.buffer.commit(n);
  // A TLS record larger than the room leaves bytes in the session, which no readiness shows.
  in_.readFirst = n == room || (tls_ && tls_->pending());
  if (state_ == State::kIdle) {
    state_ = State::kHeader;
    const auto now = Clock::now();
    // The wait for a first request says nothing: clients send it as soon as they connect.
    in_.following = replied_ && now - in_.since < kFollowingGap;
    deadline_ = now + worker_.options().headerTimeout;
    in_.since = now;
  } else if (state_ == State::kBody) {
    in_.bodyBytes += n;
    setDeadline(worker_.options().idleTimeout);
  }
  return parseInput();
}

// What every wakeup of a read does first: false when the connection is closed or closing, was
// parked by the sweep (it then waits without a buffer), or failed.
bool Connection::readWokeUp(const error_code& ec) {
  if (state_ == State::kClosed) return false;
  const bool parked = std::exchange(in_.parking, false);
  // A read left over from before a timeout's 408: the connection is closing.
  if (!isReading()) return false;
  if (ec == asio::error::operation_aborted && parked) {
    // The sweep parked the connection: wait without a buffer from now on.
    in_.buffer.release(worker_.spareBuffers());
    in_.parser.release();
    waitReadable();
    return false;
  }
  if (ec) {
    abort();
    return false;
  }
  return true;
}

// A read that the reactor performs once the socket is readable, into the buffer's free room.
void Connection::readWhenReady() {
  if (tls_) {
    // Ciphertext is the session's to read: wait for readiness, with the buffer kept.
    socket_.async_wait(asio::socket_base::wait_read,
                       [self = shared_from_this()](const error_code& ec) {
                         if (!self->readWokeUp(ec)) return;
                         self->in_.readFirst = true;
                         self->readInput();
                       });
    return;
  }
  const size_t room = in_.buffer.capacity() - in_.buffer.size();
  socket_.async_read_some(asio::buffer(in_.buffer.data() + in_.buffer.size(), room),
                          [self = shared_from_this(), room](const error_code& ec, size_t n) {
                            if (!self->readWokeUp(ec)) return;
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
                       self->in_.readFirst = true;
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
      switch (in_.parser.parseHeader(in_.buffer.view())) {
        case RequestParser::Result::kNeedMore:
          return true;
        case RequestParser::Result::kError:
          refuseRequest(in_.parser.errorStatus());
          return false;
        case RequestParser::Result::kDone:
          if (!onHeader()) return false;
          break;
      }
    }
    const size_t at = in_.parser.headerSize();
    size_t used = 0;
    const auto result = in_.parser.parseBody(in_.buffer.view(at), used, in_.body, in_.bodyLimit);
    // Body bytes are copied out; the header stays at the front for the handler.
    in_.buffer.erase(at, used);
    switch (result) {
      case RequestParser::Result::kNeedMore:
        return true;
      case RequestParser::Result::kError:
        if (in_.parser.errorStatus() == 413)
          refuseBody();
        else
          refuseRequest(in_.parser.errorStatus());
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
  if (!ParseTargetInto(request_, in_.parser.method(), in_.parser.target())) {
    refuseRequest(400);
    return false;
  }
  request_.version = in_.parser.version();
  request_.secure = tls_ != nullptr;
  request_.peer = peer_;
  if (worker_.options().onHeaders) worker_.options().onHeaders(peer_, in_.parser.headers());
  request_.headers = &in_.parser.headers();
  decision_ = worker_.router().resolve(request_);
  headRequest_ = in_.parser.isHead();
  keepAlive_ = in_.parser.keepAlive();
  if (in_.parser.framing() == RequestParser::Framing::kNone) {
    dispatch();
    return false;
  }
  // The route decides how much body it takes (OPTIONS "*" a short one that is dropped); a
  // longer one is never read.
  in_.bodyLimit =
      worker_.router().policyOf(decision_).maxBodyBytes.value_or(worker_.options().maxBodyBytes);
  if (in_.parser.framing() == RequestParser::Framing::kLength) {
    if (in_.parser.contentLength() > in_.bodyLimit) {
      refuseBody();
      return false;
    }
    in_.body.reserve(
        static_cast<size_t>(std::min<uint64_t>(in_.parser.contentLength(), kBodyRead)));
  }
  state_ = State::kBody;
  in_.since = Clock::now();
  in_.bodyBytes = in_.buffer.size() - in_.parser.headerSize();
  setDeadline(worker_.options().idleTimeout);
  if (in_.parser.expectsContinue() && in_.bodyBytes == 0) {
    sendContinue();
    return false;
  }
  return true;
}

void Connection::sendContinue() {
  if (tls_) {
    sendContinueTls(0);
    return;
  }
  error_code ec;
  const size_t n = socket_.send(asio::buffer(kContinue), 0, ec);
  if (!ec && n == kContinue.size()) {
    resumeInput();
    return;
  }
  if (ec && !WouldBlock(ec)) {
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

void Connection::sendContinueTls(size_t sent) {
  while (sent < kContinue.size()) {
    size_t n = 0;
    const std::string_view rest = kContinue.substr(sent);
    const TlsSession::Status status = tls_->write(rest.data(), rest.size(), n);
    switch (status) {
      case TlsSession::Status::kDone:
        sent += n;
        continue;
      case TlsSession::Status::kWantRead:
      case TlsSession::Status::kWantWrite: {
        const auto type = status == TlsSession::Status::kWantRead ? asio::socket_base::wait_read
                                                                  : asio::socket_base::wait_write;
        socket_.async_wait(type, [self = shared_from_this(), sent](const error_code& e) {
          if (e) {
            self->abort();
            return;
          }
          self->sendContinueTls(sent);
        });
        return;
      }
      case TlsSession::Status::kClosed:
        abort();
        return;
    }
  }
  resumeInput();
}

}  // namespace http
