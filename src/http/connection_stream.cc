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

bool Connection::streamingReply() const { return out_.sendBody && reply_ && reply_->openStream(); }

void Connection::decideStreamFraming() {
  // The stream ends with the connection, whatever the client asked for.
  out_.addLength = false;
  keepAlive_ = false;
  out_.chunked = request_.version >= 11;
}

void Connection::beginStream() {
  std::string body;
  for (const auto& part : reply_->parts())
    if (const auto* bytes = std::get_if<std::string>(&part))
      body += *bytes;
    else if (const auto* shared = std::get_if<ReplyWriter::SharedBytes>(&part))
      body += shared->bytes;
  out_.streamBytes.clear();
  if (!body.empty()) {
    if (out_.chunked) {
      AppendChunk(out_.streamBytes, body);
    } else {
      out_.streamBytes = std::move(body);
    }
  }
  if (!out_.streamBytes.empty()) out_.buffers.push_back(asio::buffer(out_.streamBytes));
  out_.nextPart = reply_->parts().size();
  out_.stream = reply_->openStream();
  std::weak_ptr<Connection> weak = shared_from_this();
  out_.stream->attach([weak, worker = &worker_] {
    // Pushed from the publisher's thread, which may run in the background.
    worker->postFromAnyThread([weak] {
      if (auto self = weak.lock()) self->continueStream();
    });
  });
  watchStreamEnd();
}

void Connection::continueStream() {
  if (state_ == State::kClosed || !out_.stream) return;
  std::string batch;
  bool closed = false;
  if (out_.stream->take(batch, &closed)) {
    out_.streamBytes.clear();
    if (out_.chunked) {
      AppendChunk(out_.streamBytes, batch);
    } else {
      out_.streamBytes = std::move(batch);
    }
    out_.buffers.clear();
    out_.first = 0;
    out_.buffers.push_back(asio::buffer(out_.streamBytes));
    continueWrite();
    return;
  }
  if (!closed) return;  // idle until the next push wakes us
  // Ended by the server (or a backlog overflow): the last chunk, if the socket takes it, and
  // the connection goes. No lingering read: the watch above still has the socket's read side.
  if (out_.chunked) {
    constexpr std::string_view kLast = "0\r\n\r\n";
    if (tls_) {
      size_t n = 0;
      tls_->write(kLast.data(), kLast.size(), n);
    } else {
      error_code ec;
      socket_.send(asio::buffer(kLast), 0, ec);
    }
  }
  abort();
}

void Connection::watchStreamEnd() {
  if (state_ == State::kClosed) return;
  // Whatever the client sends on an event stream is dropped; its end ends the reply. The read
  // buffer goes back to the worker (an open stream costs no buffer), and the dropped bytes
  // land in one scratch area per I/O thread, which only this thread's reads ever touch.
  in_.buffer.erase(0, in_.buffer.size());
  in_.buffer.release(worker_.spareBuffers());
  thread_local char sink[256];
  socket_.async_read_some(asio::buffer(sink, sizeof sink),
                          [self = shared_from_this()](const error_code& ec, size_t) {
                            if (ec) {
                              self->abort();
                              return;
                            }
                            if (self->out_.stream) self->watchStreamEnd();
                          });
}

}  // namespace http
