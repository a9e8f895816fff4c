// What the parts of a connection's code share: read sizes, reason phrases and the socket's
// would-block test.
// Included by connection*.cc alone.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string_view>

namespace http::connection_io {

// Read sizes: a request header is usually a few hundred bytes; bodies come in larger bites.
inline constexpr size_t kHeaderRead = 2048;
inline constexpr size_t kBodyRead = 64 << 10;

// The status's reason phrase; empty for one that has none.
inline std::string_view ReasonPhrase(int status) {
  namespace bhttp = boost::beast::http;
  const std::string_view r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return r == "<unknown-status>" ? std::string_view() : r;
}

inline bool WouldBlock(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

}  // namespace http::connection_io
