#include "cli/cli.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>

#include "base/ascii.h"
#include "base/result.h"
#include "base/text.h"

// Shell completion is deliberately not offered: nothing in the system relies on it, and the
// server takes no subcommands. "completion", "__complete" and the like are therefore ordinary
// positional arguments and the server starts as usual.

namespace cli {
namespace {

using base::AsciiLower;

constexpr std::string_view kCommandName = "server";
constexpr std::string_view kShortDescription = "Inkpot Server";

enum class FlagId { kDataDir, kHelp, kHost, kPort };
enum class ValueKind { kText, kInt, kBool };

struct FlagDef {
  FlagId id;
  std::string_view name;
  char shorthand;  // '\0' when the flag has no one-letter form
  ValueKind kind;
  std::string_view usage;
};

// Sorted by name, which is the order of the help's flag lines.
constexpr FlagDef kFlags[] = {
    {FlagId::kDataDir, "data-dir", '\0', ValueKind::kText, "Storage path for markdown files"},
    {FlagId::kHelp, "help", 'h', ValueKind::kBool, "help for server"},
    {FlagId::kHost, "host", '\0', ValueKind::kText, "Bind address"},
    {FlagId::kPort, "port", '\0', ValueKind::kInt, "Server port"},
};

const FlagDef* findLong(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Only switches have a one-letter form, so a letter never takes the next argument.
constexpr bool onlySwitchesHaveLetters() {
  for (const FlagDef& f : kFlags) {
    if (f.shorthand != '\0' && f.kind != ValueKind::kBool) return false;
  }
  return true;
}
static_assert(onlySwitchesHaveLetters());

const FlagDef* findShort(char letter) {
  for (const FlagDef& f : kFlags) {
    if (f.shorthand != '\0' && f.shorthand == letter) return &f;
  }
  return nullptr;
}

// --- Quoting in the manner of the error texts: "..." for texts, '.' for single letters ---

void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(base::kLowerHexDigits[(value >> shift) & 0xF]);
  }
}

// Whether a code point is shown as itself. Controls, spaces other than U+0020, the common
// invisible format characters, surrogates, private use and noncharacters are escaped; code
// points not yet assigned are shown as themselves, which is harmless in an error text.
bool isPrintable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;  // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},    {0x070F, 0x070F},
      {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
  for (const Range& range : kHidden) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return r <= 0x10FFFF;
}

void appendEscapedRune(std::string& out, uint32_t r, char quote) {
  if (r == static_cast<unsigned char>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (isPrintable(r)) {
    base::AppendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

uint32_t decodeUtf8(std::string_view s, size_t len) {
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// A text in double quotes with backslash escapes; each byte that is not part of valid UTF-8
// becomes \xNN.
std::string quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = base::Utf8SequenceLength(s.substr(i));
    if (len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    appendEscapedRune(out, decodeUtf8(s.substr(i), len), '"');
    i += len;
  }
  out.push_back('"');
  return out;
}

// One letter of a shorthand group in single quotes. The letter is a single byte of the
// argument, shown as the code point of that value.
std::string quoteLetter(char letter) {
  std::string out = "'";
  appendEscapedRune(out, static_cast<unsigned char>(letter), '\'');
  out.push_back('\'');
  return out;
}

// --- Value readers ---

base::Error syntaxError(std::string_view value) {
  return base::Error("parsing " + quote(value) + ": invalid syntax");
}

base::Error rangeError(std::string_view value) {
  return base::Error("parsing " + quote(value) + ": value out of range");
}

base::Result<bool> readBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return syntaxError(s);
}

// Underscores may stand only between digits, or between a base prefix and a digit.
bool underscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (AsciiLower(s[1]) == 'b' || AsciiLower(s[1]) == 'o' || AsciiLower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = AsciiLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// How a magnitude (an integer without its sign) reads.
enum class MagnitudeError { kNone, kSyntax, kRange };

// Reads a magnitude: base prefix 0x, 0o, 0b, or a leading 0 for octal, then digits, with
// underscores as separators. The whole text is checked for syntax before overflow is
// reported, so a text that is not an integer never reads as out of range.
MagnitudeError readMagnitude(std::string_view s, uint64_t& n) {
  n = 0;
  if (s.empty()) return MagnitudeError::kSyntax;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && AsciiLower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && AsciiLower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && AsciiLower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  bool underscores = false;
  bool overflow = false;
  for (const char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (AsciiLower(c) >= 'a' && AsciiLower(c) <= 'z') {
      digit = static_cast<unsigned>(AsciiLower(c) - 'a') + 10;
    } else {
      return MagnitudeError::kSyntax;
    }
    if (digit >= base) return MagnitudeError::kSyntax;
    if (overflow) continue;
    if (n > (kMax - digit) / base) {
      overflow = true;
      continue;
    }
    n = n * base + digit;
  }
  if (underscores && !underscoresOk(whole)) return MagnitudeError::kSyntax;
  return overflow ? MagnitudeError::kRange : MagnitudeError::kNone;
}

// A signed 64-bit integer: an optional sign, then a magnitude.
base::Result<int64_t> readInt64(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  switch (readMagnitude(digits, magnitude)) {
    case MagnitudeError::kSyntax:
      return syntaxError(s);
    case MagnitudeError::kRange:
      return rangeError(s);
    case MagnitudeError::kNone:
      break;
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // the magnitude of INT64_MIN
  if (magnitude > kLimit || (!negative && magnitude == kLimit)) return rangeError(s);
  // Negating in unsigned arithmetic keeps INT64_MIN well defined.
  return static_cast<int64_t>(negative ? ~magnitude + 1 : magnitude);
}

// --- Parsing ---

std::string displayName(const FlagDef& flag) {
  std::string name;
  if (flag.shorthand != '\0') {
    name += '-';
    name += flag.shorthand;
    name += ", ";
  }
  name += "--";
  name += flag.name;
  return name;
}

class Parser {
 public:
  explicit Parser(const std::vector<std::string>& args) : args_(args) {}

  Outcome run() {
    Outcome out;
    while (next_ < args_.size()) {
      const std::string& arg = args_[next_++];
      if (arg.size() < 2 || arg[0] != '-') {
        out.positional.push_back(arg);
        continue;
      }
      if (arg == "--") {
        out.positional.insert(out.positional.end(), args_.begin() + static_cast<ptrdiff_t>(next_),
                              args_.end());
        break;
      }
      const base::Result<void> result = arg[1] == '-' ? parseLong(arg) : parseShortGroup(arg);
      if (!result) {
        out.kind = Outcome::Kind::kError;
        out.error = result.error().message();
        return out;
      }
    }
    out.kind = help_ ? Outcome::Kind::kHelp : Outcome::Kind::kRun;
    out.settings = settings_;
    return out;
  }

 private:
  base::Result<void> parseLong(const std::string& arg) {
    std::string_view name = std::string_view(arg).substr(2);
    if (name[0] == '-' || name[0] == '=') return base::Error("bad flag syntax: " + arg);
    std::optional<std::string_view> inlineValue;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagDef* flag = findLong(name);
    if (flag == nullptr) return base::Error("unknown flag: --" + std::string(name));
    if (inlineValue) return set(*flag, *inlineValue);
    if (flag->kind == ValueKind::kBool) return set(*flag, "true");
    if (next_ < args_.size()) return set(*flag, args_[next_++]);
    return base::Error("flag needs an argument: --" + std::string(name));
  }

  // "-h", "-hh", "-h=false": a group of one-letter switches, read letter by letter.
  base::Result<void> parseShortGroup(const std::string& arg) {
    std::string_view letters = std::string_view(arg).substr(1);
    while (!letters.empty()) {
      const char letter = letters[0];
      const FlagDef* flag = findShort(letter);
      if (flag == nullptr) {
        return base::Error("unknown shorthand flag: " + quoteLetter(letter) + " in -" +
                           std::string(letters));
      }
      std::string_view value = "true";
      if (letters.size() > 2 && letters[1] == '=') {
        value = letters.substr(2);
        letters = {};
      } else {
        letters.remove_prefix(1);
      }
      if (base::Result<void> r = set(*flag, value); !r) return r;
    }
    return {};
  }

  base::Result<void> set(const FlagDef& flag, std::string_view value) {
    base::Error reason;
    switch (flag.id) {
      case FlagId::kDataDir:
        settings_.dataDir = std::string(value);
        return {};
      case FlagId::kHost:
        settings_.host = std::string(value);
        return {};
      case FlagId::kPort: {
        base::Result<int64_t> port = readInt64(value);
        if (port) {
          settings_.port = *port;
          return {};
        }
        reason = port.error();
        break;
      }
      case FlagId::kHelp: {
        base::Result<bool> on = readBool(value);
        if (on) {
          help_ = *on;
          return {};
        }
        reason = on.error();
        break;
      }
    }
    return base::Error("invalid argument " + quote(value) + " for " + quote(displayName(flag)) +
                       " flag: " + reason.message());
  }

  const std::vector<std::string>& args_;
  size_t next_ = 0;
  Settings settings_;
  bool help_ = false;
};

// --- Help ---

std::string defaultSuffix(const FlagDef& flag) {
  const Settings defaults;
  switch (flag.id) {
    case FlagId::kDataDir:
      return " (default " + quote(defaults.dataDir) + ")";
    case FlagId::kHost:
      return " (default " + quote(defaults.host) + ")";
    case FlagId::kPort:
      return " (default " + std::to_string(defaults.port) + ")";
    case FlagId::kHelp:
      return "";  // off by default
  }
  return "";
}

std::string usageText() {
  std::string left[std::size(kFlags)];
  size_t width = 0;
  for (size_t i = 0; i < std::size(kFlags); ++i) {
    const FlagDef& flag = kFlags[i];
    std::string& s = left[i];
    if (flag.shorthand != '\0') {
      s = "  -";
      s += flag.shorthand;
      s += ", --";
    } else {
      s = "      --";
    }
    s += flag.name;
    if (flag.kind == ValueKind::kText) s += " string";
    if (flag.kind == ValueKind::kInt) s += " int";
    width = std::max(width, s.size());
  }
  std::string out = "Usage:\n  ";
  out += kCommandName;
  out += " [flags]\n\nFlags:\n";
  for (size_t i = 0; i < std::size(kFlags); ++i) {
    out += left[i];
    out.append(width + 3 - left[i].size(), ' ');
    out += kFlags[i].usage;
    out += defaultSuffix(kFlags[i]);
    out += '\n';
  }
  return out;
}

}  // namespace

Outcome Parse(const std::vector<std::string>& args) { return Parser(args).run(); }

std::string HelpText() {
  std::string out(kShortDescription);
  out += "\n\n";
  out += usageText();
  return out;
}

std::string ErrorOutput(const std::string& error) {
  return "Error: " + error + "\n" + usageText() + "\n" + error + "\n";
}

}  // namespace cli
