// The connection's side of a reply that stays open (http/stream.h).
#include <cstdio>

#include "http/connection.h"

namespace http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

void AppendChunk(std::string& out, std::string_view bytes) {
  char size[20];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  out.append(size, static_cast<size_t>(n));
  out.append(bytes);
  out += "\r\n";
}

}  // namespace

bool Connection::streamingReply() const { return sendBody_ && reply_ && reply_->openStream(); }

void Connection::decideStreamFraming() {
  // The stream ends with the connection, whatever the client asked for.
  addLength_ = false;
  keepAlive_ = false;
  chunked_ = request_.version >= 11;
}

void Connection::beginStream() {
  std::string body;
  for (const auto& part : reply_->parts())
    if (const auto* bytes = std::get_if<std::string>(&part))
      body += *bytes;
    else if (const auto* shared = std::get_if<ReplyWriter::SharedBytes>(&part))
      body += shared->bytes;
  streamOut_.clear();
  if (!body.empty()) {
    if (chunked_) {
      AppendChunk(streamOut_, body);
    } else {
      streamOut_ = std::move(body);
    }
  }
  if (!streamOut_.empty()) out_.push_back(asio::buffer(streamOut_));
  nextPart_ = reply_->parts().size();
  stream_ = reply_->openStream();
  std::weak_ptr<Connection> weak = shared_from_this();
  stream_->attach([weak, worker = &worker_] {
    // Pushed from the publisher's thread, which may run in the background.
    worker->postFromAnyThread([weak] {
      if (auto self = weak.lock()) self->continueStream();
    });
  });
  watchStreamEnd();
}

void Connection::continueStream() {
  if (state_ == State::kClosed || !stream_) return;
  std::string batch;
  bool closed = false;
  if (stream_->take(batch, &closed)) {
    streamOut_.clear();
    if (chunked_) {
      AppendChunk(streamOut_, batch);
    } else {
      streamOut_ = std::move(batch);
    }
    out_.clear();
    outFirst_ = 0;
    out_.push_back(asio::buffer(streamOut_));
    continueWrite();
    return;
  }
  if (!closed) return;  // idle until the next push wakes us
  // Ended by the server (or a backlog overflow): the last chunk, if the socket takes it, and
  // the connection goes. No lingering read: the watch above still has the socket's read side.
  if (chunked_) {
    error_code ec;
    socket_.send(asio::buffer(std::string_view("0\r\n\r\n")), 0, ec);
  }
  abort();
}

void Connection::watchStreamEnd() {
  if (state_ == State::kClosed) return;
  // Whatever the client sends on an event stream is dropped; its end ends the reply. The read
  // buffer goes back to the worker (an open stream costs no buffer), and the dropped bytes
  // land in one scratch area per I/O thread, which only this thread's reads ever touch.
  buffer_.erase(0, buffer_.size());
  buffer_.release(worker_);
  thread_local char sink[256];
  socket_.async_read_some(asio::buffer(sink, sizeof sink),
                          [self = shared_from_this()](const error_code& ec, size_t) {
                            if (ec) {
                              self->abort();
                              return;
                            }
                            if (self->stream_) self->watchStreamEnd();
                          });
}

}  // namespace http
