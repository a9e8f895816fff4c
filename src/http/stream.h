// The open end of a reply that stays open (Server-Sent Events, say): the handler takes it
// from ReplyWriter::stream(), and any thread may push bytes into it for as long as the client
// listens. The connection sends what has been pushed in order, as one chunk per batch for
// HTTP/1.1 (a close-delimited body for HTTP/1.0).
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace http {

class Stream {
 public:
  // Bytes not yet sent above this end the stream: a client that does not read is dropped
  // rather than buffered without bound.
  static constexpr size_t kMaxPending = 1u << 20;

  // Queues bytes for the client. False once the stream is over (the client went, the
  // connection timed out, close() was called, or the client fell kMaxPending behind): drop
  // the handle then.
  bool push(std::string_view bytes);
  // Ends the reply after what was pushed so far.
  void close();
  bool open() const;

  // For the connection: wake is called (on any thread) when there is something to send
  // and the connection is not already sending.
  void attach(std::function<void()> wake);
  // Takes what is pending; returns false and clears the wake when there is nothing, so that
  // the next push wakes the connection again. *closed: close() was called or the backlog
  // overflowed.
  bool take(std::string& out, bool* closed);
  // The connection is gone: every later push fails.
  void detach();

 private:
  mutable std::mutex mu_;
  std::string pending_;
  std::function<void()> wake_;
  bool attached_ = false;
  bool awake_ = false;  // the connection is sending or has been woken
  bool closed_ = false;
  bool gone_ = false;
};

}  // namespace http
