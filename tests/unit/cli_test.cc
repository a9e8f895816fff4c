/*
 * Pins how a list of arguments becomes an outcome: run with settings and positional words, show
 * help, or an error with its exact text. Each case hands its arguments straight to cli::Parse and
 * checks the returned value, so no process is started. The tables go from whole command lines to
 * the switch and its spellings, then to error texts and their quoting, and last to the number
 * syntax of the port. The two helpers at the top only make failure messages readable.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;
using Kind = cli::Outcome::Kind;

// Brackets make empty arguments and blanks visible: {"--host", ""} prints as "[--host] [] ".
std::string show(const Args& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "] ";
  return s;
}

// The switch has no default branch, so a compiler can warn when a new kind is added but not named
// here.
const char* kindName(Kind k) {
  switch (k) {
    case Kind::kRun:
      return "run";
    case Kind::kHelp:
      return "help";
    case Kind::kError:
      return "error";
  }
  // Reached only by a value that is none of the listed kinds.
  return "?";
}

// The help and error texts are pinned down byte for byte where the user sees them, on the
// binary's standard output and standard error (tests/e2e/test_cli.py).

TEST(CliParse, RunsWithSettings) {
  // Expected values that a case does not set come from a default-built Settings, so changing a
  // default does not break the table.
  const cli::Settings d;
  // Parsing goes from left to right. In {"a", "--", "--help", "--", "-x"} the first "--" ends the
  // flags and is dropped, and all that follows is positional, the second "--" included. Right
  // after --host, though, "--" is just the value. In "-hh=0" the first h turns help on and the
  // second turns it off again, so the program runs.
  const struct {
    Args args;
    std::string dataDir, host;
    // 64 bits signed, as wide as what the parser accepts; -1 and 70000 arrive here unchanged.
    int64_t port;
    // The words left over once flags and their values are taken out, in the order given.
    Args positional;
  } cases[] = {
      {{}, d.dataDir, d.host, d.port, {}},
      {{"--port", "9000"}, d.dataDir, d.host, 9000, {}},
      {{"--port=9000"}, d.dataDir, d.host, 9000, {}},
      {{"--port", "-1"}, d.dataDir, d.host, -1, {}},
      {{"--port", "70000"}, d.dataDir, d.host, 70000, {}},  // no range check here
      {{"--host="}, d.dataDir, "", d.port, {}},
      {{"--host=", "--port", "8080"}, d.dataDir, "", 8080, {}},
      {{"--host", ""}, d.dataDir, "", d.port, {}},
      {{"--host", "0.0.0.0", "--data-dir", "/srv/md"}, "/srv/md", "0.0.0.0", d.port, {}},
      {{"--data-dir=a=b"}, "a=b", d.host, d.port, {}},
      {{"--data-dir="}, "", d.host, d.port, {}},
      // A value-taking flag takes the next argument whatever it looks like.
      {{"--host", "--port"}, d.dataDir, "--port", d.port, {}},
      {{"--host", "--"}, d.dataDir, "--", d.port, {}},
      {{"--host", "-h"}, d.dataDir, "-h", d.port, {}},
      // The last of repeated flags wins.
      {{"--port", "1", "--port=2"}, d.dataDir, d.host, 2, {}},
      {{"--host=a", "--host", "b"}, d.dataDir, "b", d.port, {}},
      // Positional arguments, mixed with flags, "--", "-" and the empty word.
      {{"extra", "words"}, d.dataDir, d.host, d.port, {"extra", "words"}},
      {{"help"}, d.dataDir, d.host, d.port, {"help"}},
      {{"completion", "bash"}, d.dataDir, d.host, d.port, {"completion", "bash"}},
      {{"__complete", "serv", ""}, d.dataDir, d.host, d.port, {"__complete", "serv", ""}},
      {{"foo", "--port", "1", "bar"}, d.dataDir, d.host, 1, {"foo", "bar"}},
      {{"-"}, d.dataDir, d.host, d.port, {"-"}},
      {{""}, d.dataDir, d.host, d.port, {""}},
      {{"--", "--port", "1"}, d.dataDir, d.host, d.port, {"--port", "1"}},
      {{"a", "--", "--help", "--", "-x"}, d.dataDir, d.host, d.port, {"a", "--help", "--", "-x"}},
      {{"--port", "7", "--", "--verbose"}, d.dataDir, d.host, 7, {"--verbose"}},
      // The help switch turned off.
      {{"--help=false"}, d.dataDir, d.host, d.port, {}},
      {{"--help", "--help=false"}, d.dataDir, d.host, d.port, {}},
      {{"-h=false", "--port", "5"}, d.dataDir, d.host, 5, {}},
      {{"-hh=0"}, d.dataDir, d.host, d.port, {}},
      {{"-h=F"}, d.dataDir, d.host, d.port, {}},
  };
  for (const auto& c : cases) {
    const cli::Outcome out = cli::Parse(c.args);
    // Fatal, because the settings compared below are expected only from a run outcome; the first
    // wrong kind ends the whole table.
    ASSERT_EQ(out.kind, Kind::kRun) << show(c.args) << out.error;
    EXPECT_EQ(out.settings.dataDir, c.dataDir) << show(c.args);
    EXPECT_EQ(out.settings.host, c.host) << show(c.args);
    EXPECT_EQ(out.settings.port, c.port) << show(c.args);
    EXPECT_EQ(out.positional, c.positional) << show(c.args);
  }
}

// The final state of the switch counts, not its place: "--help=false" followed by "--help" gives
// help, and flags before or after it are still parsed. Letters can be grouped, so "-hh" is the
// switch twice.
TEST(CliParse, HelpSwitch) {
  const Args cases[] = {
      {"--help"},
      {"-h"},
      {"-hh"},
      {"--help=true"},
      {"--help=1"},
      {"--help=t"},
      {"--help=T"},
      {"--help=TRUE"},
      {"--help=True"},
      {"-h=t"},
      {"-h=1"},
      {"--help=false", "--help"},
      {"foo", "-h"},
      {"--port", "1", "-h"},
      {"-h", "--port", "1"},
      {"--help", "false"},  // the switch takes no separate value; "false" is positional
  };
  for (const auto& args : cases) {
    const cli::Outcome out = cli::Parse(args);
    EXPECT_EQ(out.kind, Kind::kHelp) << show(args) << kindName(out.kind) << " " << out.error;
  }
}

TEST(CliParse, BooleanSpellingsOff) {
  for (const char* v : {"0", "f", "F", "false", "FALSE", "False"}) {
    // The plain --help comes first so that the outcome proves something: if the value were
    // ignored, help would stay on and the kind would be kHelp.
    const cli::Outcome on = cli::Parse({"--help", std::string("--help=") + v});
    EXPECT_EQ(on.kind, Kind::kRun) << v;
  }
}

// The first error met from left to right is reported, and it beats a help switch on either side.
// For short flags the text shows what is left from the bad letter on: in "-hx" the h is taken,
// then x fails, giving 'x' in -x. A "=" with nothing after it is no value for a short flag but the
// next letter, so "-h=" complains about '='. The long form "--help=" does have a value, an empty
// one, and that is invalid syntax.
TEST(CliParse, Errors) {
  const struct {
    Args args;
    // The whole text is compared, so a change in wording has to be made here too. For an unknown
    // long flag the text names the flag without its value: "--verbose=1" is reported as --verbose.
    std::string error;
  } cases[] = {
      {{"--verbose"}, "unknown flag: --verbose"},
      {{"--verbose=1"}, "unknown flag: --verbose"},
      {{"--verbose="}, "unknown flag: --verbose"},
      {{"--Port=1"}, "unknown flag: --Port"},
      {{"--data_dir", "x"}, "unknown flag: --data_dir"},
      {{"-p", "8080"}, "unknown shorthand flag: 'p' in -p"},
      {{"-xh"}, "unknown shorthand flag: 'x' in -xh"},
      {{"-hx"}, "unknown shorthand flag: 'x' in -x"},
      {{"-hpq"}, "unknown shorthand flag: 'p' in -pq"},
      {{"-h="}, "unknown shorthand flag: '=' in -="},
      {{"-="}, "unknown shorthand flag: '=' in -="},
      {{"-H"}, "unknown shorthand flag: 'H' in -H"},
      {{"--port"}, "flag needs an argument: --port"},
      {{"--host"}, "flag needs an argument: --host"},
      {{"--port", "1", "--data-dir"}, "flag needs an argument: --data-dir"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"---"}, "bad flag syntax: ---"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--="}, "bad flag syntax: --="},
      {{"--port", "abc"},
       "invalid argument \"abc\" for \"--port\" flag: parsing \"abc\": invalid syntax"},
      {{"--port="}, "invalid argument \"\" for \"--port\" flag: parsing \"\": invalid syntax"},
      {{"--port=9223372036854775808"},
       "invalid argument \"9223372036854775808\" for \"--port\" flag: "
       "parsing \"9223372036854775808\": value out of range"},
      {{"--help=x"},
       "invalid argument \"x\" for \"-h, --help\" flag: parsing \"x\": invalid syntax"},
      {{"--help="}, "invalid argument \"\" for \"-h, --help\" flag: parsing \"\": invalid syntax"},
      {{"-h=yes"},
       "invalid argument \"yes\" for \"-h, --help\" flag: parsing \"yes\": invalid syntax"},
      {{"--help=tRUE"},
       "invalid argument \"tRUE\" for \"-h, --help\" flag: parsing \"tRUE\": invalid syntax"},
      // An error wins over the help switch wherever it stands; the first error is reported.
      {{"--help", "--verbose"}, "unknown flag: --verbose"},
      {{"--verbose", "--help"}, "unknown flag: --verbose"},
      {{"-h", "--port"}, "flag needs an argument: --port"},
      {{"--port", "x", "-h"},
       "invalid argument \"x\" for \"--port\" flag: parsing \"x\": invalid syntax"},
      {{"--verbose", "--port"}, "unknown flag: --verbose"},
      {{"--port=x", "--verbose"},
       "invalid argument \"x\" for \"--port\" flag: parsing \"x\": invalid syntax"},
      {{"words", "-p"}, "unknown shorthand flag: 'p' in -p"},
  };
  for (const auto& c : cases) {
    const cli::Outcome out = cli::Parse(c.args);
    EXPECT_EQ(out.kind, Kind::kError) << show(c.args) << kindName(out.kind);
    EXPECT_EQ(out.error, c.error) << show(c.args);
  }
}

// Values and letters in error texts are quoted with backslash escapes.
TEST(CliParse, QuotingInErrorTexts) {
  const struct {
    std::string arg;
    std::string error;
  } cases[] = {
      {"--port=a\"b\\c",
       R"(invalid argument "a\"b\\c" for "--port" flag: parsing "a\"b\\c": invalid syntax)"},
      {"--port=\n\t\r\a\b\f\v", R"(invalid argument "\n\t\r\a\b\f\v" for "--port" flag: )"
                                R"(parsing "\n\t\r\a\b\f\v": invalid syntax)"},
      {"--port=\x01\x7f\xff", R"(invalid argument "\x01\x7f\xff" for "--port" flag: )"
                              R"(parsing "\x01\x7f\xff": invalid syntax)"},
      // A UTF-16 surrogate encoded in UTF-8 and a cut-off sequence are invalid byte by byte.
      {"--port=\xed\xa0\x80|\xe2\x82",
       R"(invalid argument "\xed\xa0\x80|\xe2\x82" for "--port" flag: )"
       R"(parsing "\xed\xa0\x80|\xe2\x82": invalid syntax)"},
      // Printable characters stay; invisible ones and C1 controls are escaped.
      {"--port=é８😀'",
       "invalid argument \"é８😀'\" for \"--port\" flag: parsing \"é８😀'\": invalid syntax"},
      {"--port=\u00a0\u200b\u2028\ufeff\u0085",
       R"(invalid argument "\u00a0\u200b\u2028\ufeff\u0085" for "--port" flag: )"
       R"(parsing "\u00a0\u200b\u2028\ufeff\u0085": invalid syntax)"},
      {"--port=\U000E0001\U000F0000",
       R"(invalid argument "\U000e0001\U000f0000" for "--port" flag: )"
       R"(parsing "\U000e0001\U000f0000": invalid syntax)"},
      // One letter: single quotes, the quote itself escaped; a byte shows as that code point.
      {"-'", R"(unknown shorthand flag: '\'' in -')"},
      {"-\"", R"(unknown shorthand flag: '"' in -")"},
      {"-\\", R"(unknown shorthand flag: '\\' in -\)"},
      {"-\t", "unknown shorthand flag: '\\t' in -\t"},
      {"-\x01", "unknown shorthand flag: '\\x01' in -\x01"},
      {"-\x85", "unknown shorthand flag: '\\u0085' in -\x85"},
      {"-é", "unknown shorthand flag: '\u00c3' in -é"},
  };
  for (const auto& c : cases) {
    // A case is one argument, so values under test must use the "--port=" form.
    const cli::Outcome out = cli::Parse({c.arg});
    EXPECT_EQ(out.kind, Kind::kError) << c.arg;
    EXPECT_EQ(out.error, c.error) << c.arg;
  }
}

// A prefix picks the base: 0x, 0o and 0b in either case, and a bare leading zero means octal, so
// "017" is 8 + 7 = 15. "0x1F90" is 4096 + 3840 + 144 = 8080. One underscore may stand between
// digits or right after the prefix, and a sign goes before the prefix.
TEST(CliParse, PortValues) {
  // The two ends of the range are not symmetric: the magnitude 2^63 is accepted with a minus sign
  // and is out of range without one. Octal 0 followed by 21 sevens is 63 one-bits, which is
  // exactly the maximum.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    const char* value;
    int64_t want;
  } cases[] = {
      {"8080", 8080},
      {"+8080", 8080},
      {"0x1F90", 8080},
      {"0X1f90", 8080},
      {"8_080", 8080},
      {"0x_1F90", 8080},
      {"0x1f_90", 8080},
      {"1_000_000", 1000000},
      {"0o17", 15},
      {"0O17", 15},
      {"0o_17", 15},
      {"017", 15},
      {"0_17", 15},
      {"0b101", 5},
      {"0B101", 5},
      {"0b_1", 1},
      {"-0x10", -16},
      {"-017", -15},
      {"0", 0},
      {"-0", 0},
      {"00", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
      {"-0b1000000000000000000000000000000000000000000000000000000000000000", kMin},
      {"0777777777777777777777", kMax},
  };
  for (const auto& c : cases) {
    // Both spellings must give the same number. The separate form also shows that a value with a
    // leading minus, such as "-0x10", is taken as the value and not as a flag.
    for (const Args& args : {Args{"--port", c.value}, Args{std::string("--port=") + c.value}}) {
      const cli::Outcome out = cli::Parse(args);
      ASSERT_EQ(out.kind, Kind::kRun) << show(args) << out.error;
      EXPECT_EQ(out.settings.port, c.want) << show(args);
    }
  }
}

// Syntax is judged over the whole text before range: "99999999999999999999x" is too large as well,
// yet the stray letter decides. "08" fails because the leading zero means octal, which has no
// digit 8, and "0_x10" because an underscore may not split the prefix. Blanks are not trimmed, and
// the full-width digits are not ASCII digits.
TEST(CliParse, BadPortValues) {
  const struct {
    const char* value;
    // One of two texts: "invalid syntax" when the value is no integer, "value out of range" when
    // it is one that does not fit 64 bits. "0x1_0000_0000_0000_0000", for instance, is 2^64.
    const char* reason;  // the text after "parsing <value>: "
  } cases[] = {
      {"abc", "invalid syntax"},
      {"", "invalid syntax"},
      {"_8080", "invalid syntax"},
      {"8080_", "invalid syntax"},
      {"8__080", "invalid syntax"},
      {"-_1", "invalid syntax"},
      {"0x", "invalid syntax"},
      {"0b", "invalid syntax"},
      {"0o", "invalid syntax"},
      {"0x_", "invalid syntax"},
      {"0_x10", "invalid syntax"},
      {"08", "invalid syntax"},
      {"0b102", "invalid syntax"},
      {"0o8", "invalid syntax"},
      {"0x1g", "invalid syntax"},
      {"1e3", "invalid syntax"},
      {"1.0", "invalid syntax"},
      {" 80", "invalid syntax"},
      {"80 ", "invalid syntax"},
      {"+-1", "invalid syntax"},
      {"--1", "invalid syntax"},
      {"-", "invalid syntax"},
      {"+", "invalid syntax"},
      {"８０", "invalid syntax"},
      // Not an integer at all, however long: syntax, not range.
      {"99999999999999999999x", "invalid syntax"},
      {"_99999999999999999999", "invalid syntax"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"18446744073709551616", "value out of range"},
      {"99999999999999999999999999", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"-0x8000000000000001", "value out of range"},
      {"0x1_0000_0000_0000_0000", "value out of range"},
  };
  for (const auto& c : cases) {
    const std::string value = c.value;
    // Plain quotes are enough here because no value in the table holds a character that the error
    // text would escape. A value with a quote, a backslash or a control byte belongs in the
    // quoting test.
    const std::string quoted = "\"" + value + "\"";
    const std::string want =
        "invalid argument " + quoted + " for \"--port\" flag: parsing " + quoted + ": " + c.reason;
    // The message names the flag as "--port" and repeats the value alone, so both spellings must
    // give the same text.
    for (const Args& args : {Args{"--port", value}, Args{"--port=" + value}}) {
      const cli::Outcome out = cli::Parse(args);
      EXPECT_EQ(out.kind, Kind::kError) << show(args);
      EXPECT_EQ(out.error, want) << show(args);
    }
  }
}

}  // namespace
