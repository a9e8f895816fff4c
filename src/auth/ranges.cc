/*
 * Turns a comma-separated list of addresses and prefixes into ranges, then tests addresses against
 * them. Parsing and matching both go through the IPv6-mapped form, so the two families compare as
 * the same 16 bytes. An empty list matches nothing.
 */
#include "auth/ranges.h"

#include <charconv>
#include <string>

#include "base/ascii.h"

namespace auth {
namespace {

namespace ip = boost::asio::ip;

ip::address_v6::bytes_type Mapped(const ip::address& a) {
  if (a.is_v4()) return ip::make_address_v6(ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

}  // namespace

base::Result<AddressRanges> AddressRanges::Parse(std::string_view list) {
  AddressRanges out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = base::TrimOws(list.substr(0, comma));
    // On the last entry comma is npos, and comma + 1 would wrap to 0 and the loop would never end.
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (entry.empty()) continue;
    const size_t slash = entry.find('/');
    boost::system::error_code ec;
    const ip::address a = ip::make_address(std::string(entry.substr(0, slash)), ec);
    if (ec) return base::Error("not an address: \"" + std::string(entry) + "\"");
    const unsigned width = a.is_v4() ? 32 : 128;
    unsigned bits = width;
    if (slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
      if (digits.empty() || err != std::errc() || end != digits.data() + digits.size() ||
          bits > width)
        return base::Error("bad prefix length: \"" + std::string(entry) + "\"");
    }
    // IPv4 prefixes count from after the 96 mapping bits, so /16 is stored as 112.
    out.ranges_.push_back({Mapped(a), bits + (128 - width)});
  }
  return out;
}

bool AddressRanges::contains(const ip::address& a) const {
  if (a.is_unspecified() && !a.is_v6()) return false;
  const auto bytes = Mapped(a);
  for (const Range& r : ranges_) {
    unsigned left = r.bits;
    size_t i = 0;
    for (; left >= 8; left -= 8, ++i)
      if (bytes[i] != r.bytes[i]) break;
    if (left >= 8) continue;
    // Must come before the masked compare: after a full /128 match i is 16, past the last byte.
    if (left == 0) return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - left));
    if ((bytes[i] & mask) == (r.bytes[i] & mask)) return true;
  }
  return false;
}

}  // namespace auth
