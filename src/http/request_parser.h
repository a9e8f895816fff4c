// Reading HTTP/1.x requests from bytes: the request line, the header fields and the body's
// framing (RFC 9112), with no socket and no allocation per field.
//
// Written by hand rather than taken from a library because the framing rules here are strict
// where the usual parsers are lenient, and each leniency is a way to desynchronise a
// connection behind a proxy: a Transfer-Encoding that does not end in chunked, one that comes
// with a Content-Length, differing lengths, obs-fold, bare LF line ends, a missing or doubled
// Host. Each of those is refused, and the connection that carried it is closed. The fields
// stay where they were read (offsets into the caller's buffer), so parsing a header costs one
// pass over its bytes and a small vector that the caller reuses.
//
// Both the connection and the request fuzzer drive this unit, so the fuzzer sees exactly the
// rules that the wire does.
#pragma once

#include <boost/beast/http/field.hpp>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// The header fields of one request, in the order sent, names compared without regard to
// ASCII case. Fields are offsets into a block of bytes: the parser's caller owns that block
// and says where it is now (rebase), so a read buffer may grow or move while a body is read.
// insert/set copy into storage of the object's own (tests and fixtures build headers so).
class RequestHeaders {
 public:
  struct Field {
    std::string_view name;
    std::string_view field_value;
    std::string_view name_string() const { return name; }
    std::string_view value() const { return field_value; }
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Field;
    const_iterator() = default;
    const_iterator(const RequestHeaders* h, size_t i) : h_(h), i_(i) {}
    Field operator*() const { return h_->at(i_); }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++i_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }
    bool operator!=(const const_iterator& o) const { return i_ != o.i_; }
    // For the it->value() form of map iterators.
    struct Arrow {
      Field f;
      const Field* operator->() const { return &f; }
    };
    Arrow operator->() const { return Arrow{h_->at(i_)}; }

   private:
    const RequestHeaders* h_ = nullptr;
    size_t i_ = 0;
  };

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, spans_.size()}; }
  size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  Field at(size_t i) const;

  // The first field of that name, or end().
  const_iterator find(std::string_view name) const;
  const_iterator find(boost::beast::http::field name) const;
  size_t count(std::string_view name) const;

  // Copies a field into the object's own storage (not for parsed headers).
  void insert(std::string_view name, std::string_view value);
  void insert(boost::beast::http::field name, std::string_view value);
  void set(std::string_view name, std::string_view value);
  void set(boost::beast::http::field name, std::string_view value);
  // Drops every field of that name.
  void erase(std::string_view name);

  // For the parser: the block's start, and fields at offsets into it.
  void clear() {
    spans_.clear();
    owned_.clear();
    base_ = nullptr;
  }
  void rebase(const char* base) { base_ = base; }
  void add(uint32_t nameAt, uint32_t nameLen, uint32_t valueAt, uint32_t valueLen) {
    if (spans_.capacity() == 0) spans_.reserve(16);
    spans_.push_back({nameAt, nameLen, valueAt, valueLen});
  }
  // Frees the vector too (an idle connection keeps nothing).
  void release() {
    clear();
    spans_.shrink_to_fit();
    owned_.shrink_to_fit();
  }

 private:
  struct Span {
    uint32_t nameAt, nameLen, valueAt, valueLen;
  };
  std::vector<Span> spans_;
  std::string owned_;
  const char* base_ = nullptr;
};

class RequestParser {
 public:
  enum class Result { kNeedMore, kDone, kError };
  enum class Framing { kNone, kLength, kChunked };

  explicit RequestParser(size_t maxHeaderBytes = 64 << 10) : maxHeaderBytes_(maxHeaderBytes) {}

  // Forgets the request, keeping the field vector's storage.
  void reset();
  // Forgets the request and frees the field vector too.
  void release() {
    reset();
    headers_.release();
  }

  // Reads the header at the front of data, which holds every byte buffered for this request
  // so far (the same bytes again on each call, plus what arrived since). Work already done is
  // not repeated. kDone: the header is complete, headerSize() bytes long, and the accessors
  // below are set; kError: errorStatus() says how to answer (400, 431, 501, 505).
  Result parseHeader(std::string_view data);

  int errorStatus() const { return errorStatus_; }
  size_t headerSize() const { return headerEnd_; }
  // Views into the data last given to parseHeader (call rebase if it moved).
  std::string_view method() const { return view(methodAt_, methodLen_); }
  std::string_view target() const { return view(targetAt_, targetLen_); }
  unsigned version() const { return version_; }  // 10 or 11
  const RequestHeaders& headers() const { return headers_; }
  RequestHeaders& headers() { return headers_; }
  void rebase(const char* base) {
    base_ = base;
    headers_.rebase(base);
  }

  Framing framing() const { return framing_; }
  uint64_t contentLength() const { return contentLength_; }  // kLength
  // Whether the connection may carry another request after this one (RFC 9112 9.3).
  bool keepAlive() const { return keepAlive_; }
  bool expectsContinue() const { return expectContinue_; }
  bool isHead() const { return method() == "HEAD"; }

  // Reads body bytes from the front of in (bytes after the header, and after what earlier
  // calls consumed), appending the content to body; consumed says how many bytes of in were
  // used. kDone: the body is complete (what follows in belongs to the next request); kError:
  // errorStatus() is 400 for bad chunked framing, 413 when the body would pass limit.
  Result parseBody(std::string_view in, size_t& consumed, std::string& body, uint64_t limit);

 private:
  std::string_view view(uint32_t at, uint32_t len) const {
    return base_ == nullptr ? std::string_view() : std::string_view(base_ + at, len);
  }
  Result fail(int status) {
    errorStatus_ = status;
    return Result::kError;
  }
  bool refuse(int status) {
    errorStatus_ = status;
    return false;
  }
  bool parseRequestLine(std::string_view data, size_t at, size_t end);
  bool parseField(std::string_view data, size_t at, size_t end);
  bool decideFraming();
  // One CRLF-ended line of a chunked body at the front of in: its length without the CRLF,
  // or npos when it is not complete yet; false on a bad line end or an overlong line.
  bool chunkLine(std::string_view in, size_t& lineLen);

  size_t maxHeaderBytes_;
  const char* base_ = nullptr;
  // Header scanning: the next line starts at lineStart_; bytes before scanned_ hold no "\n".
  size_t lineStart_ = 0;
  size_t scanned_ = 0;
  size_t headerEnd_ = 0;
  bool haveRequestLine_ = false;
  uint32_t methodAt_ = 0, methodLen_ = 0, targetAt_ = 0, targetLen_ = 0;
  unsigned version_ = 11;
  int errorStatus_ = 0;
  RequestHeaders headers_;

  Framing framing_ = Framing::kNone;
  uint64_t contentLength_ = 0;
  bool keepAlive_ = true;
  bool expectContinue_ = false;

  // Body state.
  enum class BodyState { kSize, kData, kDataEnd, kTrailer, kDone };
  BodyState bodyState_ = BodyState::kSize;
  uint64_t chunkLeft_ = 0;
  uint64_t bodyLeft_ = 0;  // kLength
  size_t trailerBytes_ = 0;
};

}  // namespace http
