// Decodes a JSON request body into a record of named string fields.
//
// The API's request bodies are objects with a few string members ("name", "content"). This
// reader applies the decoding rules the API promises its clients: only the first JSON value of
// the body counts, keys match fields without regard to letter case, broken UTF-8 and lone
// surrogate escapes become U+FFFD rather than errors. It is written by hand because no JSON
// library packaged for Debian decodes that way: they reject what must become U+FFFD, or read
// past the first value.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace base {

// Decodes the first JSON value of body into out, where out[i] is the field named
// fieldNames[i]. Field names must be ASCII; a key matches a field when the two are equal under
// simple case folding (ASCII letters, plus the Kelvin sign for k and the long s for s).
//
// Returns true when body starts (after white space) with a complete, well-formed JSON value
// that is an object or null, and every member whose key matches a field holds a string or
// null. Whatever follows that first value is not examined. On success a matched string member
// replaces the field's content (a later duplicate wins), null and unmatched members leave the
// fields as they were, and null at the top leaves every field unchanged.
//
// Returns false for an empty or white-space-only body, a syntax error, a body that ends inside
// the value, a top-level value of another type, a matched member of another type, or nesting
// deeper than 10000 levels. After a failure the fields hold unspecified content.
//
// Strings are decoded per JSON, \u escapes and surrogate pairs included; an unpaired surrogate
// escape and every byte that is not part of valid UTF-8 each become U+FFFD. fieldNames and out
// must have the same size. Thread-safe (no shared state).
bool DecodeJsonFields(std::string_view body, std::span<const std::string_view> fieldNames,
                      std::span<std::string> out);

}  // namespace base
