// The command line of `server`: three flags, the help switch, help and error texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct Settings {
  std::string dataDir = "./data";
  std::string host = "127.0.0.1";
  int64_t port = 8080;
};

struct Outcome {
  enum class Kind { kRun, kHelp, kError };
  Kind kind = Kind::kRun;
  Settings settings;
  std::vector<std::string> positional;  // ignored by the server
  std::string error;                    // the error text, for kError
};

// Parses the arguments (without the program name). Stops at the first bad argument.
Outcome Parse(const std::vector<std::string>& args);

// The help text written to standard output for --help / -h.
std::string HelpText();
// Everything written to standard error for a command-line error with this text.
std::string ErrorOutput(const std::string& error);

}  // namespace cli
