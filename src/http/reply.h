// The reply writer handed to every handler: a header map that is set before the status, the
// status, and a body made of bytes and, optionally, regions of one open file.
//
// Handlers never touch the socket. The connection serialises the head from status() and
// header(), then sends parts() in order: byte parts with writes, file parts with sendfile.
// Nothing is sent until the handler returns, so a handler may still change headers after
// writing body bytes only until writeHeader runs (as with any reply writer, changes after the
// status are ignored by the wire format: they are frozen into the head at writeHeader time).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/unique_fd.h"
#include "http/request.h"
#include "http/stream.h"

namespace http {

class ReplyWriter {
 public:
  struct FileRegion {
    uint64_t offset;
    uint64_t length;
  };
  // Bytes that owner keeps alive for as long as the reply holds the part (a cached file).
  struct SharedBytes {
    std::shared_ptr<const void> owner;
    std::string_view bytes;
  };
  using Part = std::variant<std::string, FileRegion, SharedBytes>;

  ReplyWriter() = default;
  ReplyWriter(ReplyWriter&&) = default;
  ReplyWriter& operator=(ReplyWriter&&) = default;
  // Ends an open stream: whoever still holds it learns that nobody listens.
  ~ReplyWriter();

  // Headers of the reply; changes count until writeHeader (or the first write) runs.
  Headers& header() { return headers_; }

  // Sends the status. The first call wins; later calls are ignored. The headers are frozen:
  // later changes to header() do not reach the wire. CR, LF and NUL in a value are frozen as
  // spaces, so no value can end the head or add header lines.
  void writeHeader(int status);

  // Appends body bytes; runs writeHeader(200) first when no status was sent.
  void write(std::string_view bytes);
  // The same, taking the bytes over without a copy (a whole document, say).
  void writeOwned(std::string&& bytes);

  // Appends bytes owned by owner without a copy; runs writeHeader(200) when needed.
  void writeShared(std::shared_ptr<const void> owner, std::string_view bytes);

  // Hands over the open file whose regions the body will carry; the writer owns it from now
  // on and the connection closes it when the reply is finished or abandoned. owner, if any,
  // is let go of right after that close (whatever must know when the file is no longer used).
  void adoptFile(base::UniqueFd file, std::shared_ptr<const void> owner = nullptr);
  // Appends a region of the adopted file to the body; runs writeHeader(200) when needed.
  void writeFileRegion(uint64_t offset, uint64_t length);

  // Ends the connection after this reply.
  void closeConnection() { close_ = true; }

  // Makes this a reply that stays open: runs writeHeader(200) when needed; the head and the
  // body written so far go out when the handler returns, then whatever is pushed into the
  // returned stream. The same stream on every call.
  std::shared_ptr<Stream> stream();
  const std::shared_ptr<Stream>& openStream() const { return stream_; }

  // For the connection and for tests.
  bool headerWritten() const { return status_ != 0; }
  int status() const { return status_ == 0 ? 200 : status_; }
  // The headers as they were when the status was sent (header() before that).
  const Headers& sentHeaders() const { return headerWritten() ? frozen_ : headers_; }
  const std::vector<Part>& parts() const { return parts_; }
  uint64_t bodySize() const { return bodySize_; }
  int file() const { return file_.get(); }
  bool closeRequested() const { return close_; }
  // The body with file regions read in (tests only: reads the file with pread).
  std::string bodyForTest() const;

 private:
  Headers headers_;
  Headers frozen_;
  int status_ = 0;
  std::vector<Part> parts_;
  uint64_t bodySize_ = 0;
  std::shared_ptr<const void> fileOwner_;  // before file_: destroyed after it is closed
  base::UniqueFd file_;
  bool close_ = false;
  std::shared_ptr<Stream> stream_;
};

}  // namespace http
