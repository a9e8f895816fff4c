// Address ranges ("10.0.0.1", "192.168.0.0/16", "::1", "fd00::/8"), for the proxies whose
// identity header is trusted.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace auth {

class AddressRanges {
 public:
  // A comma separated list; blanks around entries are ignored. Fails on an entry that is no
  // address, or a prefix length past the address's bits.
  static base::Result<AddressRanges> Parse(std::string_view list);

  // An IPv4 address matches IPv4 ranges whether it comes plain or mapped into IPv6.
  bool contains(const boost::asio::ip::address& a) const;
  bool empty() const { return ranges_.empty(); }

 private:
  struct Range {
    boost::asio::ip::address_v6::bytes_type bytes;  // IPv4 as mapped into IPv6
    unsigned bits;                                  // of the 128
  };
  std::vector<Range> ranges_;
};

}  // namespace auth
