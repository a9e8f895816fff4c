// The command line of `server`: the three settings with their flags, the help switch, and the
// help and error texts that reach the user.
//
// Parse only reads the arguments and reports what the process should do; writing the texts to
// standard output or standard error and choosing the exit status is the caller's job. Every
// function here is pure (no global state), so any of them may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// The process settings; the member initialisers are the flags' defaults.
struct Settings {
  std::string dataDir = "./data";
  std::string host = "127.0.0.1";
  int64_t port = 8080;
};

struct Outcome {
  enum class Kind {
    kRun,    // start the server with `settings`
    kHelp,   // write HelpText() to standard output and exit with status 0
    kError,  // write ErrorOutput(error) to standard error and exit with status 1
  };
  Kind kind = Kind::kRun;
  // The settings as parsed; meaningful for kRun only.
  Settings settings;
  // Arguments that are not flags, in order; accepted and ignored by the server.
  std::vector<std::string> positional;
  // For kError: the error text, for example "unknown flag: --verbose".
  std::string error;
};

// Parses the arguments (without the program name). Flags and positional arguments may be
// mixed; "--" ends the flags. Parsing stops at the first bad argument, and that error wins
// over the help switch wherever the switch stands. Shell completion is not offered, so words
// such as "completion" or "__complete" are ordinary positional arguments.
Outcome Parse(const std::vector<std::string>& args);

// The help text for --help / -h, ending with a newline.
std::string HelpText();

// Everything written to standard error for a command-line error with this text: the line
// "Error: <error>", the usage text (the help text from "Usage:" on), an empty line, and the
// error text alone on a line.
std::string ErrorOutput(const std::string& error);

}  // namespace cli
