// The browser guards of the API: which hosts and origins may reach documents.
#pragma once

#include <string_view>

namespace api {

// Whether host (an IP literal, bracketed for IPv6, or a name) is a loopback address or a
// localhost name.
bool IsLoopbackHost(std::string_view host);

}  // namespace api
