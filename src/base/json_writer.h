// Writes JSON text into one string: strings, whole numbers, booleans, null, arrays and
// objects, with the commas and colons between them.
//
// The string escaping is AppendJsonString's, in the one JsonEscape mode the writer is made
// with, so that one reply never quotes two of its strings two ways. The writer checks no
// nesting: callers open and close what they write, as the shape of their reply says.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

#include "base/text.h"

namespace base {

class JsonWriter {
 public:
  // The text goes after prefix (an event's "data: ", say).
  explicit JsonWriter(JsonEscape escape, std::string prefix = {})
      : out_(std::move(prefix)), escape_(escape) {}

  JsonWriter& beginArray() { return open('['); }
  JsonWriter& endArray() { return close(']'); }
  JsonWriter& beginObject() { return open('{'); }
  JsonWriter& endObject() { return close('}'); }

  // The name of the object member whose value is written next.
  JsonWriter& key(std::string_view name) {
    separate();
    AppendJsonString(out_, name, escape_);
    out_ += ':';
    comma_ = false;
    return *this;
  }

  JsonWriter& string(std::string_view s) {
    separate();
    AppendJsonString(out_, s, escape_);
    comma_ = true;
    return *this;
  }

  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonWriter& number(T n) {
    separate();
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out_.append(buf, end);
    comma_ = true;
    return *this;
  }

  JsonWriter& boolean(bool b) {
    separate();
    out_ += b ? "true" : "false";
    comma_ = true;
    return *this;
  }

  JsonWriter& null() {
    separate();
    out_ += "null";
    comma_ = true;
    return *this;
  }

  // Bytes after the JSON text (a line feed that ends a reply); nothing is separated.
  JsonWriter& raw(std::string_view bytes) {
    out_ += bytes;
    return *this;
  }

  const std::string& text() const { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void separate() {
    if (comma_) out_ += ',';
  }
  JsonWriter& open(char c) {
    separate();
    out_ += c;
    comma_ = false;
    return *this;
  }
  JsonWriter& close(char c) {
    out_ += c;
    comma_ = true;
    return *this;
  }

  std::string out_;
  JsonEscape escape_;
  // Whether the next value, key or container follows a sibling and needs a comma.
  bool comma_ = false;
};

}  // namespace base
