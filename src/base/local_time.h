// The one form of a time stamp in the process's own output: the log lines on standard output
// and the HTTP facility's error lines on standard error.
#pragma once

#include <ctime>
#include <string>

namespace base {

// Appends t as "YYYY-MM-DD HH:MM:SS" in the local time zone: no fraction, no zone. A year
// outside 0..9999 is written with as many digits as it takes. Thread-safe.
void AppendLocalTime(std::string& out, std::time_t t);

}  // namespace base
