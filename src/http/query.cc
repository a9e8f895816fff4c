/*
 * Finds one value in a raw query by walking its pairs from left to right, decoding each key before
 * comparing it and only the matching pair's value.
 */
#include "http/query.h"

#include <algorithm>

#include "base/text.h"

namespace http {

std::optional<std::string> DecodeQueryComponent(std::string_view s, Plus plus) {
  if (plus == Plus::kLiteral) return base::PercentDecode(s);
  // Blanks first, so that an escaped "%2B" still decodes to "+".
  std::string spaced(s);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return base::PercentDecode(spaced);
}

std::optional<QueryValue> FindQueryValue(std::string_view query, std::string_view key, Plus plus) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Only the first "=" splits the pair: "a=b=c" has key "a" and value "b=c".
    const size_t eq = pair.find('=');
    const auto decodedKey = DecodeQueryComponent(pair.substr(0, eq), plus);
    // A key with a malformed escape counts as no match, and the search goes on.
    if (!decodedKey || *decodedKey != key) continue;
    const std::string_view raw =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    return QueryValue{raw, DecodeQueryComponent(raw, plus)};
  }
  return std::nullopt;
}

}  // namespace http
