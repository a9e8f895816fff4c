#include "http/sniff.h"

#include <cstdint>

namespace http {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

unsigned char byteAt(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

bool isWhitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

size_t skipWhitespace(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && isWhitespace(byteAt(data, i))) ++i;
  return i;
}

// An HTML opening: the pattern after leading white space, letters compared without case,
// then a space or ">" so that "<b" does not match "<body" or "<br" by accident.
bool matchesHtml(std::string_view data, std::string_view pattern) {
  const size_t at = skipWhitespace(data);
  if (data.size() - at < pattern.size() + 1) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    unsigned char c = byteAt(data, at + i);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c != static_cast<unsigned char>(pattern[i])) return false;
  }
  const unsigned char end = byteAt(data, at + pattern.size());
  return end == ' ' || end == '>';
}

// pattern compared under mask (a mask byte of 0 makes that position a wildcard); an empty
// mask compares every byte.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

bool matches(std::string_view data, const Signature& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    const unsigned char m = sig.mask.empty() ? 0xFF : byteAt(sig.mask, i);
    if ((byteAt(data, i) & m) != (byteAt(sig.pattern, i) & m)) return false;
  }
  return true;
}

constexpr std::string_view kHtmlPatterns[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

// Checked in this order after the HTML and XML openings; earlier entries win.
constexpr Signature kSignatures[] = {
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    // Byte-order marks: the charset they announce is kept.
    {"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, {}, kText},
    // Images.
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF....WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    // Audio and video (MP4 and WebM are checked in code right after these).
    {"FORM....AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF....AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF....WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

constexpr Signature kFontAndArchiveSignatures[] = {
    // Embedded OpenType: 34 bytes of header, then "LP".
    {"..................................LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    // The RAR 4 and RAR 5 magic numbers as the archivers write them.
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
};

template <size_t N>
constexpr bool masksFit(const Signature (&sigs)[N]) {
  for (const Signature& sig : sigs) {
    if (!sig.mask.empty() && sig.mask.size() != sig.pattern.size()) return false;
  }
  return true;
}
static_assert(masksFit(kSignatures) && masksFit(kFontAndArchiveSignatures));

uint32_t bigEndian32(std::string_view s, size_t at) {
  return (uint32_t{byteAt(s, at)} << 24) | (uint32_t{byteAt(s, at + 1)} << 16) |
         (uint32_t{byteAt(s, at + 2)} << 8) | uint32_t{byteAt(s, at + 3)};
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const uint32_t boxSize = bigEndian32(data, 0);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // Skip the minor version (bytes 12 to 15); the compatible brands follow.
  for (size_t at = 16; at < boxSize; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// The length of the EBML variable-size integer that starts at data[at]: one more than the
// number of leading zero bits of its first byte, at most 8.
size_t vintLength(std::string_view data, size_t at) {
  unsigned mask = 0x80;
  size_t length = 1;
  while (length < 8 && at + length < data.size() && (byteAt(data, at) & mask) == 0) {
    mask >>= 1;
    ++length;
  }
  return length;
}

// An EBML document whose DocType element (ID 0x4282), within the first 38 bytes, is "webm".
bool isWebm(std::string_view data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  for (size_t at = 4; at < data.size() && at < 38; ++at) {
    if (at + 1 >= data.size() || byteAt(data, at) != 0x42 || byteAt(data, at + 1) != 0x82) continue;
    size_t value = at + 2;
    if (value >= data.size()) return false;
    value += vintLength(data, value);
    if (value >= data.size()) return false;
    // The DocType value may be padded with leading zero bytes.
    while (value < data.size() && data[value] == '\0') ++value;
    if (data.substr(value, 4) == "webm") return true;
  }
  return false;
}

}  // namespace

std::string_view SniffContentType(std::string_view data) {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);

  for (std::string_view pattern : kHtmlPatterns) {
    if (matchesHtml(data, pattern)) return kHtml;
  }
  if (data.substr(skipWhitespace(data)).substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  for (const Signature& sig : kSignatures) {
    if (matches(data, sig)) return sig.type;
  }
  if (isMp4(data)) return "video/mp4";
  if (isWebm(data)) return "video/webm";
  for (const Signature& sig : kFontAndArchiveSignatures) {
    if (matches(data, sig)) return sig.type;
  }
  for (char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return kBinary;
  }
  return kText;
}

}  // namespace http
