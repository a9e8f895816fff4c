// http::ParseRange against a resource size taken from the input.
//
// Input: one selector byte, then the size (one byte, or eight for sizes up to the full 64-bit
// range), then the "Range" value. Checks: a malformed or non-overlapping value carries no
// ranges; every range is non-empty and lies inside the resource; RangesExceedSize agrees with
// the sum of the lengths; ContentRange names the range's first and last byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "http/ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint64_t resource = 0;
  size_t used = 0;
  if (data[0] & 1) {
    if (size < 9) return 0;
    std::memcpy(&resource, data + 1, sizeof resource);
    used = 9;
  } else {
    resource = data[1];
    used = 2;
  }
  const std::string_view value(reinterpret_cast<const char*>(data) + used, size - used);
  const http::ParsedRange parsed = http::ParseRange(value, resource);

  if (parsed.status != http::ParsedRange::Status::kOk && !parsed.ranges.empty()) {
    fuzz::Fail("status %d with %zu ranges", static_cast<int>(parsed.status), parsed.ranges.size());
  }
  unsigned __int128 sum = 0;
  for (const http::ByteRange& r : parsed.ranges) {
    if (r.length == 0) {
      fuzz::Fail("an empty range at %llu", static_cast<unsigned long long>(r.start));
    }
    if (r.start >= resource || r.length > resource - r.start) {
      fuzz::Fail("range %llu+%llu outside %llu bytes", static_cast<unsigned long long>(r.start),
                 static_cast<unsigned long long>(r.length),
                 static_cast<unsigned long long>(resource));
    }
    sum += r.length;
    const std::string expected = "bytes " + std::to_string(r.start) + "-" +
                                 std::to_string(r.start + r.length - 1) + "/" +
                                 std::to_string(resource);
    if (http::ContentRange(r, resource) != expected) fuzz::Fail("ContentRange differs");
  }
  if (http::RangesExceedSize(parsed.ranges, resource) != (sum > resource)) {
    fuzz::Fail("RangesExceedSize disagrees with the sum of the lengths");
  }
  return 0;
}
