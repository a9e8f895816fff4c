/*
 * Points the logger at descriptors the tests own, makes it write, and compares what arrived with
 * whole expected lines. Most tests collect output in an in-memory file; others use a pipe,
 * /dev/full, or the standard output of a child process. The logger's output setting is shared by
 * the whole process, so the fixture redirects it before each test and resets it afterwards. Times
 * are replaced by T before comparing, except in the test that checks the clock itself.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "logger/logger_testing.h"

namespace {

// An in-memory file that collects what the logger writes.
class Capture {
 public:
  Capture() : fd_(memfd_create("log", 0)) {}
  // Lends the descriptor; the Capture still owns it and must outlive the logger's use of it.
  int fd() const { return fd_.get(); }
  // Sizes the buffer with fstat, then reads with pread from offset 0. That leaves the file offset
  // where it was, so the logger's next write still lands at the end. A failed read gives an empty
  // string.
  std::string contents() const {
    struct stat st {};
    fstat(fd_.get(), &st);
    std::string data(static_cast<size_t>(st.st_size), '\0');
    const ssize_t n = pread(fd_.get(), data.data(), data.size(), 0);
    data.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return data;
  }

 private:
  base::UniqueFd fd_;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Init comes first: it points output at standard output and would undo the redirection if it
    // ran later.
    logger::Init();
    logger::SetOutputForTesting(out_.fd(), "/dev/stdout");
    logger::SetErrorOutputForTesting(err_.fd());
  }
  // Runs before the members are destroyed, so the logger has left out_'s descriptor by the time it
  // closes.
  void TearDown() override { logger::Init(); }

  Capture out_;
  Capture err_;
};

// The lines with every time value replaced by T.
std::string WithoutTimes(const std::string& line) {
  // The pattern includes the closing brace and the newline, so a time that is not the last field,
  // or a line without its newline, stays unreplaced and fails the comparison.
  static const std::regex time(R"re("time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"\}\n)re");
  return std::regex_replace(line, time, "\"time\":\"T\"}\n");
}

// The escaping itself is base::AppendJsonString's (base_test); these rows show that the log
// line uses its HTML-safe mode and frames the message whole.
TEST_F(LoggerTest, LineFormatAndEscaping) {
  const struct {
    // A std::string, so that a row can hold a NUL: the third message is five bytes long and ends
    // in one.
    std::string msg;
    const char* json;  // the message as it must appear in the line
  } cases[] = {
      {"Server will bind to 127.0.0.1:8080", R"("Server will bind to 127.0.0.1:8080")"},
      {"Created file: <a&b>.md", R"("Created file: \u003ca\u0026b\u003e.md")"},
      {std::string("q\"b\n\0", 5), R"("q\"b\n\u0000")"},
      {"bad \xFF\xC3 utf8 \xC3\xA9 \xE2\x80\xA8", "\"bad \\ufffd\\ufffd utf8 \xC3\xA9 \\u2028\""},
      {"100% %s %d", R"("100% %s %d")"},  // Info does not format
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    // out_ gathers the lines of all cases; the size before the call marks where this case's line
    // begins.
    const size_t before = out_.contents().size();
    logger::Info(c.msg);
    const std::string line = out_.contents().substr(before);
    EXPECT_EQ(WithoutTimes(line),
              std::string(R"({"level":"info","msg":)") + c.json + R"(,"time":"T"})" + "\n")
        << "line: " << line;
  }
  EXPECT_EQ(err_.contents(), "");
}

TEST_F(LoggerTest, InfofFormatsPrintfStyle) {
  logger::Infof("Server will bind to %s:%d", "127.0.0.1", 8080);
  // Longer than any stack buffer a formatter would use.
  const std::string longName(100000, 'x');
  // The final < shows that the end of the long text was not cut off and that formatted text is
  // escaped too.
  logger::Infof("Updated file: %s<", longName.c_str());
  EXPECT_EQ(WithoutTimes(out_.contents()),
            "{\"level\":\"info\",\"msg\":\"Server will bind to 127.0.0.1:8080\",\"time\":\"T\"}\n"
            "{\"level\":\"info\",\"msg\":\"Updated file: " +
                longName + "\\u003c\",\"time\":\"T\"}\n");
}

TEST_F(LoggerTest, ErrorfIsAnErrorLineAndTheProcessGoesOn) {
  logger::Errorf("History disabled: %s", "open data/.inkpot/history: not a directory");
  logger::Info("after");
  EXPECT_EQ(WithoutTimes(out_.contents()),
            R"({"level":"error","msg":"History disabled: open data/.inkpot/history: )"
            R"(not a directory","time":"T"})"
            "\n"
            R"({"level":"info","msg":"after","time":"T"})"
            "\n");
}

TEST_F(LoggerTest, TimeIsLocal) {
  // A fixed zone three and a half hours east of UTC, so that local time cannot pass for UTC.
  const char* oldTz = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = oldTz ? oldTz : "";
  // POSIX counts offsets west of UTC as positive, so -3:30 lies east.
  setenv("TZ", "XYZ-3:30", 1);
  tzset();
  const std::time_t before = std::time(nullptr);
  logger::Info("tick");
  const std::time_t after = std::time(nullptr);
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  std::set<std::string> allowed;
  // Accepts each second from before to after, as the clock may tick during the call. The expected
  // text comes from shifting the time and formatting it as UTC: 12:00:00 UTC must be logged as
  // 15:30:00.
  for (std::time_t t = before; t <= after; ++t) {
    const std::time_t shifted = t + 3 * 3600 + 30 * 60;
    std::tm tm{};
    gmtime_r(&shifted, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    allowed.insert(std::string(R"({"level":"info","msg":"tick","time":")") + buf + "\"}\n");
  }
  EXPECT_TRUE(allowed.count(out_.contents())) << out_.contents();
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  // A pipe splits writes larger than PIPE_BUF, so only the lock keeps these lines whole.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  logger::SetOutputForTesting(writeEnd.get(), "pipe");
  std::string received;
  // Has to read while the writers run: the 400 lines come to about 8 MB, far more than a pipe
  // holds, so without a reader the writers would block and their joins never return.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(readEnd.get(), buf, sizeof buf)) > 0)
      received.append(buf, static_cast<size_t>(n));
  });
  constexpr int kThreads = 8, kLines = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string body(20000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logger::Infof("%d %d %s", t, i, body.c_str());
    });
  }
  for (auto& w : writers) w.join();
  // The order matters. The logger leaves the pipe before its descriptor closes, and closing the
  // last write end is what gives the reader end of file; joining the reader first would wait
  // forever.
  logger::SetOutputForTesting(out_.fd(), "/dev/stdout");
  writeEnd.reset();
  reader.join();

  std::set<std::string> seen;
  size_t start = 0;
  for (size_t nl; (nl = received.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = WithoutTimes(received.substr(start, nl + 1 - start));
    const size_t msgAt = line.find(R"("msg":")");
    ASSERT_NE(msgAt, std::string::npos) << line.substr(0, 80);
    int t = -1, i = -1;
    // The 7 skips the characters of "msg":" to reach the thread and line numbers, from which the
    // whole expected line is rebuilt.
    ASSERT_EQ(std::sscanf(line.c_str() + msgAt + 7, "%d %d", &t, &i), 2);
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
    const std::string want =
        std::string(R"({"level":"info","msg":")") + std::to_string(t) + " " + std::to_string(i) +
        " " + std::string(20000, static_cast<char>('a' + t)) + R"(","time":"T"})" + "\n";
    ASSERT_EQ(line, want) << "mixed line from thread " << t;
    seen.insert(std::to_string(t) + "/" + std::to_string(i));
  }
  // Nothing may follow the last newline, and 400 distinct thread/line pairs mean that no line was
  // lost.
  EXPECT_EQ(start, received.size());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(LoggerTest, FailedWriteIsReportedOnStandardErrorAndTheCallReturns) {
  // A full device, and a pipe nobody reads any more (with SIGPIPE ignored, as a server does).
  base::UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  readEnd.reset();
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);

  logger::SetOutputForTesting(full.get(), "/dev/full");
  logger::Info("lost one");
  logger::Infof("lost %s", "two");
  // The name passed here is only what the error message shows, so the broken pipe is reported as
  // /dev/stdout.
  logger::SetOutputForTesting(writeEnd.get(), "/dev/stdout");
  logger::Info("lost three");
  logger::SetOutputForTesting(out_.fd(), "/dev/stdout");
  // Earlier failures must not stop later lines once the output works again.
  logger::Info("kept");
  sigaction(SIGPIPE, &old, nullptr);

  EXPECT_EQ(err_.contents(),
            "Failed to write to log, write /dev/full: no space left on device\n"
            "Failed to write to log, write /dev/full: no space left on device\n"
            "Failed to write to log, write /dev/stdout: broken pipe\n");
  EXPECT_EQ(WithoutTimes(out_.contents()), R"({"level":"info","msg":"kept","time":"T"})"
                                           "\n");
}

TEST(LoggerFatal, WritesTheFatalLineToStandardOutputAndExitsWithOne) {
  Capture out;
  // The statement runs in a child process, so the dup2 and the exit leave the test runner alone.
  // The child inherits the in-memory file, which lets the parent read its lines afterwards.
  EXPECT_EXIT(
      {
        // Init must send lines to standard output, whatever a test set before.
        logger::SetOutputForTesting(-1, "nowhere");
        dup2(out.fd(), STDOUT_FILENO);
        logger::Init();
        logger::Info("before");
        logger::Fatalf("Server error: %s", "listen tcp 127.0.0.1:1: bind: permission denied");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(WithoutTimes(out.contents()),
            R"({"level":"info","msg":"before","time":"T"})"
            "\n"
            R"({"level":"fatal","msg":"Server error: listen tcp 127.0.0.1:1: bind: )"
            R"(permission denied","time":"T"})"
            "\n");
}

}  // namespace
