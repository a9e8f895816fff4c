// HTTP dates (RFC 9110, section 5.6.7).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// IMF-fixdate in UTC, whole seconds: "Sun, 06 Nov 1994 08:49:37 GMT". Thread-safe.
std::string FormatHttpDate(std::time_t t);
// Writes the 29 bytes of FormatHttpDate into out (no terminator).
void FormatHttpDate(std::time_t t, char out[29]);

// Reads an IMF-fixdate, an RFC 850 date or an asctime date; nullopt for anything else. The
// RFC 850 form's two-digit year is the one in now's century, or the century before when that
// would be more than 50 years after now (RFC 9110 5.6.7).
std::optional<std::time_t> ParseHttpDate(std::string_view s);
std::optional<std::time_t> ParseHttpDate(std::string_view s, std::time_t now);

}  // namespace base
