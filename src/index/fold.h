// Case folding for search: Unicode simple case folding, one code point to one code point, so
// a folded text has as many characters as the original and positions carry over by counting.
// Bytes that are not part of valid UTF-8 are kept as they are (searched bytewise) and count as
// one character each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace docindex {

void AppendFolded(std::string& out, std::string_view s);
std::string Folded(std::string_view s);

// The length of the character at s[0]: a valid UTF-8 sequence, else 1 (a stray byte).
size_t CharLength(std::string_view s);
// The number of characters in s.
size_t CharCount(std::string_view s);
// The byte offset of character number n of s (s.size() when s has fewer).
size_t CharOffset(std::string_view s, size_t n);

}  // namespace docindex
