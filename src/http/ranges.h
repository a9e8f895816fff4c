// The "Range" request header in the "bytes" unit: several ranges separated by commas, suffix
// ranges ("-500"), open ranges ("9500-"), and ends beyond the resource cut to its last byte.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct ByteRange {
  uint64_t start;
  uint64_t length;  // never 0 in a parse result
};

struct ParsedRange {
  enum class Status {
    kOk,         // ranges holds the satisfiable ranges, in the order the client sent them
    kMalformed,  // not a valid "bytes=" value
    kNoOverlap,  // well formed, but no range overlaps the resource
  };
  Status status = Status::kOk;
  std::vector<ByteRange> ranges;
};

// Parses a Range value against a resource of size bytes. Ranges that start at or after size,
// and suffix ranges of length 0, overlap nothing and are dropped; when every range was
// dropped the status is kNoOverlap. An empty value, or one with only empty list elements, is
// kOk with no ranges. Ranges are neither merged nor sorted.
ParsedRange ParseRange(std::string_view value, uint64_t size);

// Whether the lengths of ranges add up to more than size (a client asking for more bytes than
// the resource holds, which is answered with the whole resource).
bool RangesExceedSize(const std::vector<ByteRange>& ranges, uint64_t size);

// The "Content-Range" value of one range: "bytes first-last/size".
std::string ContentRange(const ByteRange& range, uint64_t size);

}  // namespace http
