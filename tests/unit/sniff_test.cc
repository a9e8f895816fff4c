/*
 * Pins down the content type that http::SniffContentType reports for given leading bytes. One test
 * walks a table of inputs and exact expected strings, including near misses that must fall back to
 * plain text or binary; the other fixes where the inspected window ends. Two helpers assemble the
 * MP4 and EBML inputs, whose length bytes depend on the brands or document type passed in.
 */
#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kBinary = "application/octet-stream";

// Brands are four characters each, and compatible may join several. A brand starting with "mp4" is
// found in either place: "mp42" as the major brand, or "mp41" as the third compatible one.
std::string mp4(std::string_view majorBrand, std::string_view compatible) {
  // The dots reserve room for the size, known only once the box is whole. The zero bytes need the
  // s suffix, as a plain literal would append nothing.
  std::string box = "....ftyp"s + std::string(majorBrand) + "\0\0\0\0"s + std::string(compatible);
  const auto size = static_cast<uint32_t>(box.size());
  // Big-endian, counting the whole box: "isom" with "iso2avc1mp41" gives 4 + 4 + 4 + 4 + 12 = 28,
  // stored as 00 00 00 1C.
  box[0] = static_cast<char>(size >> 24);
  box[1] = static_cast<char>(size >> 16);
  box[2] = static_cast<char>(size >> 8);
  box[3] = static_cast<char>(size);
  return box;
}

// An EBML header as muxers write it: version elements, then DocType (0x4282) of size 4.
std::string ebml(std::string_view docType) {
  // The DocType size is one byte with its top bit set as the length marker, so "webm" gives 0x84
  // and "matroska" 0x88. This form holds only for names shorter than 127 bytes.
  return "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"
         "\x42\x82"s +
         static_cast<char>(0x80 | docType.size()) + std::string(docType) + "\x42\x87\x81\x02"s;
}

TEST(SniffContentType, Table) {
  const struct {
    // Keeps its length, so NUL bytes inside the data reach the sniffer.
    std::string data;
    const char* want;
  } cases[] = {
      {"", kText},
      {"hello world\n", kText},
      {"h\xC3\xA9llo, UTF-8 and an escape \x1B[0m and a form feed \x0C", kText},
      // HTML openings: leading white space skipped, letters in any case, then space or ">".
      {" \t\r\n<!DOCTYPE html><html>", kHtml},
      {"<HtMl>", kHtml},
      {"<p>hi", kHtml},
      {"<b class=x>", kHtml},
      {"<br>", kHtml},
      {"<!-- c -->", kHtml},
      {"<!--c-->", kText},  // no terminating byte after the opening
      {"<bx>", kText},
      {"<a", kText},
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {"%!PS-Adobe-3.0\n", "application/postscript"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", kText},
      // Images.
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"BM\x1E\x00\x00\x00"s, "image/bmp"},
      {"GIF87a\x01\x00"s, "image/gif"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      // Audio and video.
      {"FORM\0\0\0\020AIFF"s, "audio/aiff"},
      {"ID3\x03\x00"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"RIFF\020\0\0\0AVI LIST"s, "video/avi"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {mp4("mp42", "isom"), "video/mp4"},
      {mp4("isom", "iso2avc1mp41"), "video/mp4"},
      {mp4("isom", "iso2avc1"), kBinary},
      {mp4("isom", "iso2mp41").substr(0, 20), kBinary},  // box longer than the data
      {ebml("webm"), "video/webm"},
      {ebml("matroska"), kBinary},
      // Fonts.
      {std::string(34, '\0') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"OTTO\x00\x10"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},
      // Archives.
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      // Binary that matches nothing.
      {"\x00\x01\x02\x03"s, kBinary},
      {"text with a NUL\x00 inside"s, kBinary},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::SniffContentType(c.data), c.want) << "data: " << testing::PrintToString(c.data);
  }
}

TEST(SniffContentType, LooksAtTheFirst512BytesOnly) {
  // The NUL is at index 512, just past the window.
  EXPECT_EQ(http::SniffContentType(std::string(512, 'a') + "\x00\x01"s), kText);
  // Here the NUL is at index 511, the last byte that counts.
  EXPECT_EQ(http::SniffContentType(std::string(511, 'a') + "\x00"s), kBinary);
  // White space fills the window, so the tag after it goes unseen.
  EXPECT_EQ(http::SniffContentType(std::string(600, ' ') + "<html>"), kText);
}

}  // namespace
