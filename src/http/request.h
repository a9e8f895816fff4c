// The request as handlers see it: no socket, no parser, just what was asked.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/field_allocator.h"
#include "http/request_parser.h"

namespace http {

// Header map with case-insensitive names, for replies.
using Headers = boost::beast::http::basic_fields<FieldAllocator<char>>;

struct Request {
  std::string method;  // as sent, letter case kept ("GET", "get", "PATCH")
  std::string target;  // the request target as sent ("/a%20b?x=1", "*", "http://h/p")
  std::string path;    // percent-decoded path, no query ("/a b")
  // The path as sent, kept only when it differs from EscapePath(path) (for example when a
  // letter or a "/" inside a segment was sent percent-encoded); empty otherwise.
  std::string rawPath;
  std::string rawQuery;   // the query as sent, without "?" (empty when none)
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  // The request came over TLS (the server has a certificate).
  bool secure = false;
  // The address of the connection's other end (an IPv4 peer of a dual-stack socket as IPv4).
  boost::asio::ip::address peer;
  // Not owned: the request's header fields (views into the connection's read buffer), alive
  // while the handler runs.
  const RequestHeaders* headers = nullptr;
  // Not owned: the whole request body, alive while the handler runs.
  std::string_view body;

  // The first value of a request header, or an empty view.
  std::string_view header(std::string_view name) const;
  // Whether a header of that name was sent at all (even with an empty value).
  bool hasHeader(std::string_view name) const;
  // The escaped form of the path: rawPath when set, else EscapePath(path).
  std::string escapedPath() const;
};

// Splits a request target into path, rawPath and rawQuery (origin-form "/p?q", absolute-form
// "http://host/p?q", and "*"). Fails (nullopt) on a malformed percent-escape or a target that
// is none of these forms.
std::optional<Request> ParseTarget(std::string_view method, std::string_view target);
// The same into an existing request, reusing its strings' storage (the connection's request
// of the moment); sets method, target, path, rawPath and rawQuery, and returns false where
// ParseTarget fails.
bool ParseTargetInto(Request& r, std::string_view method, std::string_view target);

}  // namespace http
