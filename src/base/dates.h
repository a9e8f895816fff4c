// Every form of a time the process writes, and the HTTP dates it reads: HTTP dates (RFC 9110,
// section 5.6.7) for headers, RFC 3339 for the API's JSON, and the local stamp of its own
// output lines.
#pragma once

#include <cstdint>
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

// RFC 3339 in UTC with milliseconds, for ms milliseconds since the epoch (before it too):
// "2026-12-21T02:04:26.123Z". Thread-safe.
std::string FormatRfc3339Millis(int64_t ms);

// Appends t as "YYYY-MM-DD HH:MM:SS" in the local time zone: no fraction, no zone. The one form
// of a time stamp in the process's own output (the log lines on standard output and the HTTP
// facility's error lines on standard error). A year outside 0..9999 is written with as many
// digits as it takes. Thread-safe.
void AppendLocalTime(std::string& out, std::time_t t);

}  // namespace base
