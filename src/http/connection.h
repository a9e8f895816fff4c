// One accepted socket, served on its worker's I/O thread.
//
// A Connection reads requests with RequestParser (header first, so that size caps and
// "Expect: 100-continue" are handled before any body byte), hands each one to the router,
// serialises the reply's head itself (framing decided first, then written) and sends head and
// body parts with gathered writes and sendfile. Everything of one connection runs on its
// worker's thread (a blocking route's handler excepted, see dispatch), so nothing here takes
// a lock.
//
// Socket I/O is tried at once only when it can succeed: a read is attempted before waiting
// only when the previous read filled the buffer, and a write waits only when the kernel has
// no room. A keep-alive request costs one read and one gathered write. A connection that
// waits for its next request holds no read buffer and no parser state (both are taken when
// bytes arrive), except for a second at most when its requests follow each other closely.
//
// Over TLS (ServerOptions::tls) the same steps run through the connection's TlsSession: a
// handshake comes first, readiness waits replace the reactor's reads, and file regions go
// out in record-sized chunks read from the file instead of by sendfile.
//
// connection.cc: answering and closing; connection_read.cc: reading; connection_write.cc:
// writing; connection_stream.cc: a reply that stays open.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/read_buffer.h"
#include "http/reply.h"
#include "http/request.h"
#include "http/request_parser.h"
#include "http/router.h"
#include "http/stream.h"
#include "http/tls.h"
#include "http/worker.h"

namespace http {

class Connection : public std::enable_shared_from_this<Connection>, public Worker::Links {
 public:
  using Clock = std::chrono::steady_clock;
  // After the last reply, how long what the client still sends is read and dropped, so that
  // it sees that reply rather than a reset.
  static constexpr std::chrono::milliseconds kLingerTime{2000};

  Connection(Worker& worker, boost::asio::ip::tcp::socket socket);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts serving; the connection keeps itself alive through its pending operations.
  void start();

  // For the worker. The sweep, with the current time: closes the connection past its
  // deadline (a request cut off by one gets 408), and takes back a resting one's buffer.
  void checkDeadline(Clock::time_point now);
  // Since when the connection holds its descriptor to no use: waiting for a request, or
  // reading one that arrives below the floor rate. nullopt for one that is being served.
  std::optional<Clock::time_point> unusedSince(Clock::time_point now) const;
  // Closes the socket at once; pending waits end with operation_aborted and release the
  // connection.
  void abort();
  // On a pool thread: the blocking route's handler.
  void handleOnPool();
  // Back on the worker's thread once the handler has run on the pool.
  void replyFromPool() { startReply(); }

 private:
  enum class State { kHandshake, kIdle, kHeader, kBody, kHandling, kWriting, kClosing, kClosed };
  // Whom the reply answers: a request the parser accepted, or one it refused (which ends the
  // connection whatever its version said).
  enum class Answering { kRequest, kRefusal };
  // What one step of writing achieved.
  enum class WriteStep { kProgress, kBlocked, kBlockedOnRead, kFinished, kFailed };

  // Over TLS, before the first request.
  void continueHandshake();

  // Reading (connection_read.cc).
  void awaitRequest();
  void readInput();
  bool received(size_t n, size_t room);
  void readWhenReady();
  bool readWokeUp(const boost::system::error_code& ec);
  void waitReadable();
  void resumeInput();
  bool parseInput();
  bool onHeader();
  void sendContinue();
  void sendContinueTls(size_t sent);

  // Answering: a complete request runs its handler, then its reply starts.
  void dispatch();
  void runHandler();
  void refuseBody();
  void refuseRequest(int status);
  void plainReply(int status);

  // Writing (connection_write.cc): the head's framing is decided, then serialised; the body
  // goes out in three modes (gathered bytes, a file region by sendfile, the next run of
  // parts).
  void startReply();
  void decideFraming();
  void serialiseHead();
  void queueParts();
  void continueWrite();
  WriteStep writeBytes();
  WriteStep writeFileRegion();
  WriteStep writeBytesTls();
  WriteStep writeFileRegionTls();
  WriteStep writeTls(const char* data, size_t size, size_t& n);
  void consumed(size_t n);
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

  bool isReading() const {
    return state_ == State::kIdle || state_ == State::kHeader || state_ == State::kBody;
  }
  void setDeadline(std::chrono::milliseconds d) { deadline_ = Clock::now() + d; }

  Worker& worker_;
  boost::asio::ip::tcp::socket socket_;
  // Set for a connection on a TLS port.
  std::unique_ptr<TlsSession> tls_;
  State state_ = State::kIdle;
  Clock::time_point deadline_ = Clock::time_point::max();

  // The request being read.
  struct Input {
    ReadBuffer buffer;
    RequestParser parser;
    std::string body;
    uint64_t bodyLimit = 0;
    // Whether the last read filled the space it was given, so that more may be waiting.
    bool readFirst = false;
    // The sweep cancelled the pending read to take the buffer back.
    bool parking = false;
    // The last request came right after the reply before it.
    bool following = false;
    // When the current step began: the wait for a request (kIdle), the header's first byte
    // (kHeader), the body (kBody).
    Clock::time_point since;
    // The body's bytes so far (for the floor rate).
    uint64_t bodyBytes = 0;
    size_t drained = 0;  // while lingering
    explicit Input(uint32_t maxHeaderBytes) : parser(maxHeaderBytes) {}
  } in_;

  // The request being answered.
  Request request_;
  // The socket's peer, read once.
  boost::asio::ip::address peer_;
  // request_'s route, resolved once its header is in.
  Router::Decision decision_;
  std::optional<ReplyWriter> reply_;
  Answering answering_ = Answering::kRequest;
  bool keepAlive_ = false;
  bool headRequest_ = false;
  bool replied_ = false;
  // request_'s guard has passed on the I/O thread; the handler alone is left to run.
  bool guardPassed_ = false;

  // The reply on its way out: the head, then the parts from nextPart on.
  struct Output {
    std::string head;
    std::vector<boost::asio::const_buffer> buffers;
    size_t first = 0;
    bool sendBody = false;
    bool addLength = false;
    int status = 200;
    size_t nextPart = 0;
    int file = -1;
    uint64_t fileOffset = 0;
    uint64_t fileLeft = 0;
    // An open stream, and its framing.
    std::shared_ptr<Stream> stream;
    bool chunked = false;
    std::string streamBytes;
  } out_;
};

}  // namespace http
