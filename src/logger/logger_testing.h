// Test seams of the process logger: where lines and write failures go. Not for production code,
// which always logs to standard output through Init.
#pragma once

#include <string>

namespace logger {

// Sends the following lines to fd (not owned) instead of standard output; name stands for it
// in write error texts ("write <name>: <reason>"). Init restores standard output.
void SetOutputForTesting(int fd, std::string name);

// Sends the "Failed to write to log" reports to fd (not owned) instead of standard error.
// Init restores standard error.
void SetErrorOutputForTesting(int fd);

}  // namespace logger
