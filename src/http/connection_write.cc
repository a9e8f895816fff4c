// A connection's writing: the reply's head, then its body parts by gathered writes and
// sendfile.
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>
#include <system_error>

#include "base/ascii.h"
#include "http/connection.h"
#include "http/connection_io.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using connection_io::ReasonPhrase;
using connection_io::WouldBlock;

// The longest single sendfile call; the kernel caps a call near 2 GiB anyway.
constexpr uint64_t kSendfileChunk = uint64_t{1} << 30;
// Over TLS: the most one record carries. Small parts are gathered into one record, and a file
// goes out a record at a time through one buffer per I/O thread, so a large file or a slow
// client costs no memory of its own.
constexpr size_t kTlsRecord = 16 << 10;
thread_local char tlsScratch[kTlsRecord];

}  // namespace

void Connection::startReply() {
  decideFraming();
  out_.head.clear();
  serialiseHead();
  out_.buffers.clear();
  out_.first = 0;
  out_.buffers.push_back(asio::buffer(out_.head));
  out_.nextPart = 0;
  out_.fileLeft = 0;
  out_.file = reply_->file();
  if (streamingReply()) {
    beginStream();
  } else if (out_.sendBody) {
    queueParts();
  }
  state_ = State::kWriting;
  setDeadline(worker_.options().idleTimeout);
  continueWrite();
}

// What the head says about the body and the connection, before any byte of it is written.
void Connection::decideFraming() {
  const ReplyWriter& w = *reply_;
  out_.status = w.status();
  if (out_.status < 100 || out_.status > 999) out_.status = 500;
  const bool bodyAllowed = out_.status >= 200 && out_.status != 204 && out_.status != 304;
  out_.sendBody = bodyAllowed && !headRequest_;
  out_.addLength = bodyAllowed;
  if (w.closeRequested()) keepAlive_ = false;
  for (const auto& field : w.sentHeaders()) {
    if (field.name() == bhttp::field::content_length && bodyAllowed) {
      out_.addLength = false;
      // A declared length that the body does not fill would desynchronise the stream.
      uint64_t declared = 0;
      const std::string_view v = field.value();
      const auto r = std::from_chars(v.data(), v.data() + v.size(), declared);
      if (out_.sendBody && (r.ec != std::errc() || declared != w.bodySize())) keepAlive_ = false;
    } else if (field.name() == bhttp::field::connection &&
               base::ListHasToken(field.value(), "close")) {
      keepAlive_ = false;
    }
  }
  if (streamingReply()) decideStreamFraming();
}

// Written with one bound computed first and plain copies after, since every reply runs it.
void Connection::serialiseHead() {
  const bool bodyAllowed = out_.status >= 200 && out_.status != 204 && out_.status != 304;
  const Headers& fields = reply_->sentHeaders();
  const std::string_view reason = ReasonPhrase(out_.status);
  size_t bound = 16 + reason.size() + 2 + 40 + 40 + 2 + worker_.dateLine().size();
  for (const auto& field : fields) bound += field.name_string().size() + field.value().size() + 4;
  out_.head.resize(bound);
  char* const start = out_.head.data();
  char* p = start;
  auto put = [&p](std::string_view v) {
    if (v.empty()) return;  // an unknown status's empty reason has no data pointer
    std::memcpy(p, v.data(), v.size());
    p += v.size();
  };
  auto putNumber = [&p](uint64_t v) { p = std::to_chars(p, p + 20, v).ptr; };
  put("HTTP/1.1 ");
  putNumber(static_cast<uint64_t>(out_.status));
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
  if (streamingReply() && out_.chunked) put("Transfer-Encoding: chunked\r\n");
  if (out_.addLength) {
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
  out_.head.resize(static_cast<size_t>(p - start));
}

// Queues the byte parts up to the next file region (which becomes the current file region).
void Connection::queueParts() {
  const auto& parts = reply_->parts();
  while (out_.nextPart < parts.size()) {
    const auto& part = parts[out_.nextPart++];
    if (const auto* bytes = std::get_if<std::string>(&part)) {
      if (!bytes->empty()) out_.buffers.push_back(asio::buffer(*bytes));
      continue;
    }
    if (const auto* shared = std::get_if<ReplyWriter::SharedBytes>(&part)) {
      out_.buffers.push_back(asio::buffer(shared->bytes));
      continue;
    }
    if (const auto* region = std::get_if<ReplyWriter::FileRegion>(&part)) {
      out_.fileOffset = region->offset;
      out_.fileLeft = region->length;
      return;
    }
  }
}

void Connection::continueWrite() {
  for (;;) {
    if (state_ == State::kClosed) return;
    WriteStep step;
    if (out_.first < out_.buffers.size())
      step = writeBytes();
    else if (out_.fileLeft > 0)
      step = writeFileRegion();
    else
      step = nextParts();
    switch (step) {
      case WriteStep::kProgress:
        continue;
      case WriteStep::kFinished:
        if (out_.stream) {
          continueStream();
          return;
        }
        finishReply();
        return;
      case WriteStep::kFailed:
        abort();
        return;
      case WriteStep::kBlocked:
      case WriteStep::kBlockedOnRead:
        socket_.async_wait(step == WriteStep::kBlocked ? asio::socket_base::wait_write
                                                       : asio::socket_base::wait_read,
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
  if (tls_) return writeBytesTls();
  // More to come (a file region or later parts): let the kernel fill whole segments.
  const bool more = out_.fileLeft > 0 || (out_.sendBody && out_.nextPart < reply_->parts().size());
  error_code ec;
  const std::span<const asio::const_buffer> pending(out_.buffers.data() + out_.first,
                                                    out_.buffers.size() - out_.first);
  size_t n = socket_.send(pending, more ? MSG_MORE : 0, ec);
  if (WouldBlock(ec)) return WriteStep::kBlocked;
  if (ec) return WriteStep::kFailed;
  consumed(n);
  return WriteStep::kProgress;
}

// Takes n written bytes off the queued buffers.
void Connection::consumed(size_t n) {
  setDeadline(worker_.options().idleTimeout);
  while (n > 0 && out_.first < out_.buffers.size()) {
    const size_t size = out_.buffers[out_.first].size();
    if (n >= size) {
      n -= size;
      ++out_.first;
    } else {
      out_.buffers[out_.first] += n;
      n = 0;
    }
  }
}

// A region of the adopted file, by sendfile.
Connection::WriteStep Connection::writeFileRegion() {
  // A region without an adopted file: nothing can fill the declared length.
  if (out_.file < 0) return WriteStep::kFailed;
  if (tls_) return writeFileRegionTls();
  auto offset = static_cast<off_t>(out_.fileOffset);
  const ssize_t n = ::sendfile(socket_.native_handle(), out_.file, &offset,
                               static_cast<size_t>(std::min(out_.fileLeft, kSendfileChunk)));
  if (n < 0 && errno == EINTR) return WriteStep::kProgress;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WriteStep::kBlocked;
  // An error, or the file ended early: the promised length cannot be sent.
  if (n <= 0) return WriteStep::kFailed;
  setDeadline(worker_.options().idleTimeout);
  out_.fileOffset += static_cast<uint64_t>(n);
  out_.fileLeft -= static_cast<uint64_t>(n);
  return WriteStep::kProgress;
}

// The queued bytes through the session: a part of a record's size or more as it stands, smaller
// ones copied together first. A write that must wait is retried with the same bytes, as the
// session requires, since the queue only changes by what was written.
Connection::WriteStep Connection::writeBytesTls() {
  const asio::const_buffer& front = out_.buffers[out_.first];
  const char* data = static_cast<const char*>(front.data());
  size_t size = front.size();
  if (size < kTlsRecord && out_.first + 1 < out_.buffers.size()) {
    size = 0;
    for (size_t i = out_.first; i < out_.buffers.size() && size < kTlsRecord; ++i) {
      const size_t take = std::min(out_.buffers[i].size(), kTlsRecord - size);
      std::memcpy(tlsScratch + size, out_.buffers[i].data(), take);
      size += take;
    }
    data = tlsScratch;
  }
  if (size == 0) {
    ++out_.first;
    return WriteStep::kProgress;
  }
  size_t n = 0;
  const WriteStep step = writeTls(data, size, n);
  if (step == WriteStep::kProgress) consumed(n);
  return step;
}

// A region of the adopted file, a record at a time: read at the offset, then written through
// the session. A retry reads the same bytes again.
Connection::WriteStep Connection::writeFileRegionTls() {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out_.fileLeft, kTlsRecord));
  ssize_t got = 0;
  do {
    got = ::pread(out_.file, tlsScratch, want, static_cast<off_t>(out_.fileOffset));
  } while (got < 0 && errno == EINTR);
  // An error, or the file ended early: the promised length cannot be sent.
  if (got <= 0) return WriteStep::kFailed;
  size_t n = 0;
  const WriteStep step = writeTls(tlsScratch, static_cast<size_t>(got), n);
  if (step == WriteStep::kProgress) {
    setDeadline(worker_.options().idleTimeout);
    out_.fileOffset += n;
    out_.fileLeft -= n;
  }
  return step;
}

Connection::WriteStep Connection::writeTls(const char* data, size_t size, size_t& n) {
  switch (tls_->write(data, size, n)) {
    case TlsSession::Status::kDone:
      return WriteStep::kProgress;
    case TlsSession::Status::kWantWrite:
      return WriteStep::kBlocked;
    case TlsSession::Status::kWantRead:
      return WriteStep::kBlockedOnRead;
    case TlsSession::Status::kClosed:
      break;
  }
  return WriteStep::kFailed;
}

// The parts after a file region, or the end of the reply.
Connection::WriteStep Connection::nextParts() {
  if (!out_.sendBody || out_.nextPart >= reply_->parts().size()) return WriteStep::kFinished;
  out_.buffers.clear();
  out_.first = 0;
  queueParts();
  return WriteStep::kProgress;
}

void Connection::finishReply() {
  replied_ = true;
  // The reply's file closes here, with the writer.
  reply_.reset();
  out_.buffers.clear();
  if (!keepAlive_) {
    lingeringClose();
    return;
  }
  awaitRequest();
}

}  // namespace http
