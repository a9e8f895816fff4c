// Text encodings shared by the HTTP layer and the API: percent-encoding of URL paths, HTML
// escaping, and JSON string escaping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The hexadecimal digits by value, in lower and in upper case.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of a hexadecimal digit, or -1 for any other character.
int HexDigitValue(char c);

// Whether EscapePath leaves the byte as it is.
bool IsPathSafe(unsigned char c);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void AppendUtf8(std::string& out, uint32_t codePoint);

// Decodes every %XX escape of a URL path ("+" stays "+"). nullopt when an escape is malformed
// (a "%" not followed by two hexadecimal digits).
std::optional<std::string> PercentDecode(std::string_view s);

// Percent-encodes s as a URL path: every byte but the ASCII letters and digits and
// - _ . ~ $ & + , / : ; = @ becomes "%" and two upper-case hexadecimal digits.
std::string EscapePath(std::string_view s);
void AppendEscapedPath(std::string& out, std::string_view s);

// Appends s with & < > " ' replaced by &amp; &lt; &gt; &#34; &#39;.
void AppendHtmlEscaped(std::string& out, std::string_view s);

enum class JsonEscape {
  // Only what JSON requires: quotation mark, reverse solidus and control characters; every
  // other byte is copied unchanged (used for the names of the listing).
  kMinimal,
  // kMinimal, and also < > & as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, and
  // each byte that is not part of valid UTF-8 as \ufffd (error replies and log lines).
  kHtmlSafe,
};

// Appends s as a JSON string, quotation marks included.
void AppendJsonString(std::string& out, std::string_view s, JsonEscape mode);

// Whether s is valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
// Returns the length of the valid sequence starting at s[0], or 0 when it is not valid.
size_t Utf8SequenceLength(std::string_view s);

}  // namespace base
