/*
 * Turns a Range value into start and length pairs in one pass over its comma-separated elements,
 * and formats such a pair back as a Content-Range value. A syntax error in an element discards the
 * ranges gathered before it, while a well-formed range outside the resource is just dropped. The
 * functions keep no state between calls.
 */
#include "http/ranges.h"

#include <optional>

#include "base/ascii.h"

namespace http {
namespace {

using base::TrimOws;

// 1*DIGIT as a number; nullopt for anything else, a sign included, or a value past uint64.
std::optional<uint64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the test itself cannot wrap: 18446744073709551615 still passes,
    // and the same number ending in 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

ParsedRange ParseRange(std::string_view value, uint64_t size) {
  ParsedRange out;
  if (value.empty()) return out;
  const auto malformed = [] { return ParsedRange{ParsedRange::Status::kMalformed, {}}; };
  // Range units compare without regard to letter case.
  if (!base::StartsWithIgnoreCase(value, "bytes=")) return malformed();
  std::string_view rest = value.substr(6);
  bool dropped = false;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view element = TrimOws(rest.substr(0, comma));
    if (!element.empty()) {
      const size_t dash = element.find('-');
      if (dash == std::string_view::npos) return malformed();
      const std::string_view first = TrimOws(element.substr(0, dash));
      const std::string_view last = TrimOws(element.substr(dash + 1));
      if (first.empty()) {
        // A suffix: the last n bytes.
        const auto n = parseDigits(last);
        if (!n) return malformed();
        // With size 1000, "-500" gives start 500 and length 500, and "-2000" gives the whole
        // resource. An empty resource makes the length 0.
        const uint64_t length = *n < size ? *n : size;
        if (length == 0) {
          dropped = true;
        } else {
          out.ranges.push_back({size - length, length});
        }
      } else {
        const auto start = parseDigits(first);
        if (!start) return malformed();
        std::optional<uint64_t> end;
        if (!last.empty()) {
          end = parseDigits(last);
          // Order is checked before size, so "500-400" is malformed even when both ends lie beyond
          // the resource.
          if (!end || *end < *start) return malformed();
        }
        if (*start >= size) {
          dropped = true;
        } else {
          // size is above *start here, so size - 1 cannot wrap. With size 1000, "900-1999" ends at
          // 999 and has length 100.
          const uint64_t lastByte = !end || *end >= size ? size - 1 : *end;
          out.ranges.push_back({*start, lastByte - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (dropped && out.ranges.empty()) out.status = ParsedRange::Status::kNoOverlap;
  return out;
}

bool RangesExceedSize(const std::vector<ByteRange>& ranges, uint64_t size) {
  uint64_t sum = 0;  // stays <= size, so it cannot overflow
  for (const ByteRange& r : ranges) {
    // Comparing with what is left of size avoids adding first, which could wrap.
    if (r.length > size - sum) return true;
    sum += r.length;
  }
  return false;
}

std::string ContentRange(const ByteRange& range, uint64_t size) {
  // Needs a length of at least 1: the last byte is inclusive, so start 500 and length 500 of 1000
  // give "bytes 500-999/1000".
  return "bytes " + std::to_string(range.start) + "-" +
         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
}

}  // namespace http
