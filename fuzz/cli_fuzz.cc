// cli::Parse on an argument list made by splitting the input at NUL bytes.
//
// Checks: an error has a text and its standard-error output is framed by it; the positional
// arguments of a run are a subsequence of the arguments; whatever follows an added "--" is
// positional and changes neither the outcome nor the settings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "fuzz/fuzz_support.h"

namespace {

bool isSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  size_t i = 0;
  for (const std::string& w : whole) {
    if (i < part.size() && part[i] == w) ++i;
  }
  return i == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  while (start <= input.size() && args.size() < 64) {
    const size_t nul = input.find('\0', start);
    args.emplace_back(input.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  const cli::Outcome out = cli::Parse(args);
  using Kind = cli::Outcome::Kind;
  if (out.kind == Kind::kError) {
    if (out.error.empty()) fuzz::Fail("an error without a text");
    const std::string text = cli::ErrorOutput(out.error);
    if (!text.starts_with("Error: " + out.error + "\n")) fuzz::Fail("error output's first line");
    const std::string last = "\n" + out.error + "\n";
    if (text.size() < last.size() ||
        text.compare(text.size() - last.size(), last.size(), last) != 0) {
      fuzz::Fail("error output's last line");
    }
    return 0;
  }
  if (out.kind == Kind::kRun && !isSubsequence(out.positional, args)) {
    fuzz::Fail("positional arguments that were not given");
  }

  std::vector<std::string> more = args;
  more.insert(more.end(), {"--", "--port=x", "-z", "--help"});
  const cli::Outcome after = cli::Parse(more);
  if (after.kind != out.kind) fuzz::Fail("arguments after \"--\" changed the outcome");
  if (out.kind == Kind::kRun &&
      (after.settings.dataDir != out.settings.dataDir || after.settings.host != out.settings.host ||
       after.settings.port != out.settings.port)) {
    fuzz::Fail("arguments after \"--\" changed the settings");
  }
  return 0;
}
