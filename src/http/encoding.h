// Content negotiation on "Accept-Encoding" (RFC 9110 section 12.5.3): which of the codings a
// resource is available in a client takes. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace http {

// The weight, in thousandths, that an Accept-Encoding value gives coding: its own entry (gzip
// and x-gzip are one coding), else the entry "*", else nullopt when the value names neither.
// Codings compare without regard to letter case; an entry with a malformed weight is ignored.
std::optional<int> CodingWeight(std::string_view acceptEncoding, std::string_view coding);

// Which of available (content codings in the server's order of preference) to send for a
// request whose Accept-Encoding is acceptEncoding: the one with the highest weight above 0,
// the earlier on ties, and only when the client does not weigh "identity" (the unencoded
// form) higher. nullopt: send the unencoded form.
std::optional<size_t> ChooseEncoding(std::string_view acceptEncoding,
                                     std::span<const std::string_view> available);

}  // namespace http
