// The values of a request's query string ("a=1&b=x%20y"), percent-decoded one way for every
// route. Whether "+" means a blank is the caller's choice: form-encoded queries say so, paths
// and names taken from them do not.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

enum class Plus {
  kLiteral,  // "+" stays "+"
  kSpace,    // "+" is a blank, as in HTML forms
};

// Percent-decodes one key or value of a query, "+" read as plus says. nullopt when an escape
// is malformed (a "%" not followed by two hexadecimal digits).
std::optional<std::string> DecodeQueryComponent(std::string_view s, Plus plus);

struct QueryValue {
  std::string_view raw;                // as sent; empty for a pair without "="
  std::optional<std::string> decoded;  // nullopt: raw holds a malformed escape
};

// The value of the first pair of query (the raw query, without "?") whose decoded key is key;
// nullopt when there is none. Pairs are separated by "&"; a pair without "=" has an empty value.
std::optional<QueryValue> FindQueryValue(std::string_view query, std::string_view key, Plus plus);

}  // namespace http
