#include "http/reply.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace http {
namespace {

constexpr std::string_view kUnsafeInValue("\r\n\0", 3);

// Every reply runs this over every value (a page's policy header is several hundred bytes):
// eight bytes at a time, looking for any byte below 14, and byte by byte only from a word
// that has one.
bool isUnsafe(const Headers::value_type& field) {
  const char* const p = field.value().data();
  const size_t n = field.value().size();
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (((word - kOnes * 14) & ~word & kHighs) != 0) break;
  }
  for (; i < n; ++i)
    if (p[i] == '\r' || p[i] == '\n' || p[i] == '\0') return true;
  return false;
}

}  // namespace

void ReplyWriter::writeHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  // Later changes to header() do not reach the wire, so the map itself can move.
  if (std::none_of(headers_.begin(), headers_.end(), isUnsafe)) {
    frozen_ = std::move(headers_);
    headers_.clear();
    return;
  }
  // A value can carry a name from disk (a redirect to a directory): a line break in it would
  // end the head early and let that name write header lines of its own.
  frozen_.clear();
  for (const auto& field : headers_) {
    std::string value(field.value());
    std::replace_if(
        value.begin(), value.end(),
        [](char c) { return kUnsafeInValue.find(c) != std::string_view::npos; }, ' ');
    frozen_.insert(field.name(), field.name_string(), value);
  }
  headers_.clear();
}

ReplyWriter::~ReplyWriter() {
  if (stream_) stream_->detach();
}

std::shared_ptr<Stream> ReplyWriter::stream() {
  writeHeader(200);
  if (!stream_) stream_ = std::make_shared<Stream>();
  return stream_;
}

void ReplyWriter::write(std::string_view bytes) {
  writeHeader(200);
  if (bytes.empty()) return;
  bodySize_ += bytes.size();
  // Small writes (the listing's bracket, comma, name) coalesce into one part.
  if (!parts_.empty()) {
    if (auto* last = std::get_if<std::string>(&parts_.back())) {
      last->append(bytes);
      return;
    }
  }
  parts_.emplace_back(std::string(bytes));
}

void ReplyWriter::writeOwned(std::string&& bytes) {
  if (bytes.size() < 4096) return write(std::string_view(bytes));
  writeHeader(200);
  bodySize_ += bytes.size();
  parts_.emplace_back(std::move(bytes));
}

void ReplyWriter::writeShared(std::shared_ptr<const void> owner, std::string_view bytes) {
  writeHeader(200);
  if (bytes.empty()) return;
  bodySize_ += bytes.size();
  parts_.emplace_back(SharedBytes{std::move(owner), bytes});
}

void ReplyWriter::adoptFile(base::UniqueFd file, std::shared_ptr<const void> owner) {
  file_ = std::move(file);
  fileOwner_ = std::move(owner);
}

void ReplyWriter::writeFileRegion(uint64_t offset, uint64_t length) {
  writeHeader(200);
  if (length == 0) return;
  bodySize_ += length;
  parts_.emplace_back(FileRegion{offset, length});
}

std::string ReplyWriter::bodyForTest() const {
  std::string out;
  for (const Part& part : parts_) {
    if (const auto* bytes = std::get_if<std::string>(&part)) {
      out += *bytes;
      continue;
    }
    if (const auto* shared = std::get_if<SharedBytes>(&part)) {
      out += shared->bytes;
      continue;
    }
    const auto& region = std::get<FileRegion>(part);
    std::string buf(region.length, '\0');
    const ssize_t n =
        ::pread(file_.get(), buf.data(), buf.size(), static_cast<off_t>(region.offset));
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    out += buf;
  }
  return out;
}

}  // namespace http
