// Content sniffing for served files whose name gives no type: the "rules for identifying an
// unknown MIME type" of the WHATWG MIME Sniffing Standard, with scripting sniffed (HTML and XML
// openings), byte-order marks, image, audio, video, font and archive signatures, PDF and
// PostScript, and the text-or-binary test at the end.
#pragma once

#include <cstddef>
#include <string_view>

namespace http {

// The most bytes of a file the sniffer looks at; callers read at most this many.
inline constexpr size_t kSniffLength = 512;

// The media type of a resource that begins with data (only its first kSniffLength bytes are
// used). Never empty: text with no binary bytes, and an empty resource, give
// "text/plain; charset=utf-8"; binary data that matches no signature gives
// "application/octet-stream". The result points to static storage. Pure and thread-safe.
std::string_view SniffContentType(std::string_view data);

}  // namespace http
