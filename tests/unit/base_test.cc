/*
 * Checks small base helpers against literal expected results: path cleaning, error texts, percent
 * and JSON escaping, date conversion and descriptor writes. The table tests loop over rows of
 * input and wanted output and name the failing row in the message, so a new case is usually one
 * more row. The tests share no state; the two pipe tests open and close their own descriptors.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "base/dates.h"
#include "base/fd_io.h"
#include "base/path.h"
#include "base/sys_error.h"
#include "base/text.h"

namespace {

TEST(CleanPath, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "a/b"},
      {"./data/notes.md", "data/notes.md"},
      {"/srv/docs//a.md", "/srv/docs/a.md"},
      {"../shared//md/b.md", "../shared/md/b.md"},
      {"/a//b/./../c/", "/a/c"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"a/../..", ".."},
      {"../../x", "../../x"},
      {"a/..", "."},
      {"/..", "/"},
      {"abc/./../def", "def"},
      {"a/b/../../../c", "../c"},
      // Clean already, or nearly: the quick check must tell them apart.
      {"/a/b/", "/a/b"},
      {"/a/.hidden", "/a/.hidden"},
      {"/a/..b/c.", "/a/..b/c."},
      {"...", "..."},
      {".", "."},
      {"/.", "/"},
      {"a/b/.", "a/b"},
      {"a//b", "a/b"},
      {"static/1k.txt", "static/1k.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::CleanPath(c.in), c.want) << "input: " << c.in;
    // The quick check must say yes exactly when cleaning changes nothing: "/a/..b/c." equals its
    // cleaned form, while "" does not, since it becomes ".".
    EXPECT_EQ(base::IsCleanPath(c.in), std::string_view(c.in) == c.want) << "input: " << c.in;
  }
}

// Trailing slashes are dropped before the last element is taken, so "/api/files/" gives "files".
// Only slashes give "/", an empty path gives ".", and ".." is returned as it stands.
TEST(BaseName, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"/api/files", "files"},
      {"/api/files/", "files"},
      {"/api/files/a/b.md", "b.md"},
      {"/api/files/x.md/", "x.md"},
      {"a.md", "a.md"},
      {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(base::BaseName(c.in), c.want) << "input: " << c.in;
}

TEST(ErrnoReason, KnownAndUnknownNumbers) {
  EXPECT_EQ(base::ErrnoReason(ENOENT), "no such file or directory");
  EXPECT_EQ(base::ErrnoReason(EISDIR), "is a directory");
  EXPECT_EQ(base::ErrnoReason(ENOTEMPTY), "directory not empty");
  EXPECT_EQ(base::ErrnoReason(EDQUOT), "disk quota exceeded");
  EXPECT_EQ(base::ErrnoReason(EIO), "input/output error");
  EXPECT_EQ(base::ErrnoReason(9999), "errno 9999");
  // An empty path keeps its separator, hence the space before the colon.
  EXPECT_EQ(base::SysError("mkdir", "", ENOENT).message(), "mkdir : no such file or directory");
  EXPECT_EQ(base::SysError("read", "data/dir.md", EISDIR).cause(), EISDIR);
}

// One malformed escape fails the whole decode: "%zz" has no hex digits and "abc%4" ends a digit
// short. A plus sign stays a plus both ways, and %2F decodes to a real slash.
TEST(Percent, DecodeAndEscape) {
  EXPECT_EQ(base::PercentDecode("/my%20notes.md"), "/my notes.md");
  EXPECT_EQ(base::PercentDecode("/a%2Fb+c"), "/a/b+c");
  EXPECT_EQ(base::PercentDecode("%zz"), std::nullopt);
  EXPECT_EQ(base::PercentDecode("abc%4"), std::nullopt);
  EXPECT_EQ(base::PercentDecode("abc%"), std::nullopt);
  EXPECT_EQ(base::EscapePath("what?.md"), "what%3F.md");
  EXPECT_EQ(base::EscapePath("a&b:c;d=e@f$g+h,i/j~k"), "a&b:c;d=e@f$g+h,i/j~k");
  EXPECT_EQ(base::EscapePath("my notes\xC3\xA9\"#"), "my%20notes%C3%A9%22%23");
}

TEST(Json, EscapingModes) {
  const struct {
    // A std::string, not a char pointer, so that the row with an embedded NUL keeps all three of
    // its bytes.
    std::string in;
    const char* minimal;
    const char* safe;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\b\f\n\r\t\x01\x1f", R"("\b\f\n\r\t\u0001\u001f")", R"("\b\f\n\r\t\u0001\u001f")"},
      {"<a&b>", R"("<a&b>")", R"("\u003ca\u0026b\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {"x\xFFy\xC3", "\"x\xFFy\xC3\"", R"("x\ufffdy\ufffd")"},
      {"\xED\xA0\x80", "\"\xED\xA0\x80\"", R"("\ufffd\ufffd\ufffd")"},
      {"/\x7F\xC3\xA9", "\"/\x7F\xC3\xA9\"", "\"/\x7F\xC3\xA9\""},
      {std::string("a\0b", 3), R"("a\u0000b")", R"("a\u0000b")"},
      {"", R"("")", R"("")"},
  };
  for (const auto& c : cases) {
    std::string minimal, safe;
    base::AppendJsonString(minimal, c.in, base::JsonEscape::kMinimal);
    base::AppendJsonString(safe, c.in, base::JsonEscape::kHtmlSafe);
    EXPECT_EQ(minimal, c.minimal) << "input: " << c.in;
    EXPECT_EQ(safe, c.safe) << "input: " << c.in;
  }
}

// The window is counted in calendar years, not to the day: seen from 21 Dec 2026, 31-Dec-76 is
// still 2076 although more than fifty years off, and 01-Jan-77 falls back to 1977.
TEST(HttpDate, TwoDigitYearsLookAtMostFiftyYearsAhead) {
  const std::time_t now = *base::ParseHttpDate("Mon, 21 Dec 2026 00:00:00 GMT");
  struct Case {
    const char* date;
    const char* want;
  };
  const Case cases[] = {
      {"Tuesday, 04-Mar-70 05:06:07 GMT", "Tue, 04 Mar 2070 05:06:07 GMT"},
      {"Thursday, 31-Dec-76 23:59:59 GMT", "Thu, 31 Dec 2076 23:59:59 GMT"},
      {"Saturday, 01-Jan-77 00:00:00 GMT", "Sat, 01 Jan 1977 00:00:00 GMT"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"Saturday, 01-Jan-00 00:00:00 GMT", "Sat, 01 Jan 2000 00:00:00 GMT"},
      {"Monday, 21-Dec-26 00:00:00 GMT", "Mon, 21 Dec 2026 00:00:00 GMT"},
  };
  for (const Case& c : cases) {
    const auto t = base::ParseHttpDate(c.date, now);
    ASSERT_TRUE(t.has_value()) << c.date;
    EXPECT_EQ(base::FormatHttpDate(*t), c.want) << c.date;
  }
  // Seen from 1990, "70" is the past.
  const std::time_t then = *base::ParseHttpDate("Mon, 01 Jan 1990 00:00:00 GMT");
  // The weekday in the input is not held against the date: "Tuesday" is accepted here, and the
  // formatter works out Wednesday for 1970.
  EXPECT_EQ(base::FormatHttpDate(*base::ParseHttpDate("Tuesday, 04-Mar-70 05:06:07 GMT", then)),
            "Wed, 04 Mar 1970 05:06:07 GMT");
}

TEST(HttpDate, FormatAndParseAllThreeForms) {
  EXPECT_EQ(base::FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(base::ParseHttpDate(s), std::optional<std::time_t>(784111777)) << s;
  // Near misses count as failures too: a zone other than GMT, or a day without its leading zero.
  for (const char* s :
       {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT"})
    EXPECT_EQ(base::ParseHttpDate(s), std::nullopt) << s;
}

// Before the epoch the split into seconds and milliseconds must round down: -1 ms is second -1
// plus 999 ms. An exact -1000 has no remainder and must not borrow another second.
TEST(Rfc3339, UtcWithMillisecondsOnBothSidesOfTheEpoch) {
  const struct {
    int64_t ms;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {784111777042, "1994-11-06T08:49:37.042Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-1000, "1969-12-31T23:59:59.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatRfc3339Millis(c.ms), c.want) << c.ms;
}

// A full non-blocking pipe is waited for, so the reader gets every byte in order.
TEST(WriteAll, FillsANonBlockingPipeWhole) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Only the write end is non-blocking; the reader's end still blocks until bytes or end of file
  // arrive.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  std::string data;
  // A megabyte is far more than a pipe holds by default, so the writer must meet a full pipe. The
  // running numbers make lost or reordered bytes show up.
  for (int i = 0; data.size() < (1u << 20); ++i) data += std::to_string(i) + ",";
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  // EXPECT rather than ASSERT: returning early would destroy a thread that is still joinable and
  // end the process.
  EXPECT_EQ(base::WriteAll(fds[1], data), 0);
  ::close(fds[1]);
  // The write end has to be closed first, or the reader never sees end of file and the join hangs.
  // After the join, got can be read without a lock.
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
}

TEST(WriteAll, ReportsTheErrorNumber) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  // Writing to a pipe without a reader raises SIGPIPE, which by default kills the process before
  // EPIPE can be returned.
  const auto old = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(base::WriteAll(fds[1], "x"), EPIPE);
  std::signal(SIGPIPE, old);
  ::close(fds[1]);
  EXPECT_EQ(base::WriteAll(fds[1], "x"), EBADF);
  EXPECT_EQ(base::WriteAll(-1, ""), 0);  // nothing to write, nothing done
}

}  // namespace
