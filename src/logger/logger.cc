#include "logger/logger.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "base/dates.h"
#include "base/fd_io.h"
#include "base/sys_error.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "logger/logger_testing.h"

namespace logger {
namespace {

// Severity order of the levels: smaller is more severe. An entry passes when its level is at
// most the threshold.
constexpr uint32_t kLevelFatal = 1;
constexpr uint32_t kLevelError = 2;
constexpr uint32_t kLevelInfo = 4;

// Messages up to this size are formatted without touching the heap.
constexpr size_t kStackMessage = 1024;
// The line buffer is kept between lines; one that grew past this for a huge message is freed.
constexpr size_t kKeepLineCapacity = 64 * 1024;

struct Logger {
  std::mutex mu;
  int outFd = STDOUT_FILENO;
  std::string outName = "/dev/stdout";
  int errFd = STDERR_FILENO;
  std::string line;  // reused for every line, under mu
};

// Never destroyed: threads may still log while the process exits.
Logger& TheLogger() {
  static Logger* const logger = new Logger;
  return *logger;
}

constinit std::atomic<uint32_t> threshold{kLevelInfo};

// Formats and writes one entry; for fatal, ends the process before the lock is released so
// that the fatal line is the last one.
void Write(uint32_t level, std::string_view msg) {
  if (level > threshold.load(std::memory_order_relaxed)) return;
  const std::time_t now = std::time(nullptr);
  Logger& log = TheLogger();
  std::lock_guard lock(log.mu);
  std::string& line = log.line;
  line.clear();
  line += level == kLevelFatal   ? R"({"level":"fatal","msg":)"
          : level == kLevelError ? R"({"level":"error","msg":)"
                                 : R"({"level":"info","msg":)";
  base::AppendJsonString(line, msg, base::JsonEscape::kHtmlSafe);
  line += R"(,"time":")";
  base::AppendLocalTime(line, now);
  line += "\"}\n";
  if (const int err = base::WriteAll(log.outFd, line); err != 0) {
    std::string report = "Failed to write to log, ";
    report += base::SysError("write", log.outName, err).message();
    report += '\n';
    base::WriteAll(log.errFd, report);
  }
  if (level == kLevelFatal) _exit(1);
  if (line.capacity() > kKeepLineCapacity) std::string().swap(line);
}

__attribute__((format(printf, 2, 0))) void WriteFormatted(uint32_t level, const char* format,
                                                          va_list args) {
  char small[kStackMessage];
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  if (n < 0) {
    // Only a conversion that cannot be encoded gets here; log the format rather than nothing.
    Write(level, format);
  } else if (static_cast<size_t>(n) < sizeof small) {
    Write(level, std::string_view(small, static_cast<size_t>(n)));
  } else {
    std::string big(static_cast<size_t>(n), '\0');
    std::vsnprintf(big.data(), big.size() + 1, format, again);
    Write(level, big);
  }
  va_end(again);
}

}  // namespace

void Init() {
  Logger& log = TheLogger();
  {
    std::lock_guard lock(log.mu);
    log.outFd = STDOUT_FILENO;
    log.outName = "/dev/stdout";
    log.errFd = STDERR_FILENO;
  }
  threshold.store(kLevelInfo);
}

void Info(std::string_view msg) { Write(kLevelInfo, msg); }

void Infof(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(kLevelInfo, format, args);
  va_end(args);
}

void Errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(kLevelError, format, args);
  va_end(args);
}

void Fatalf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(kLevelFatal, format, args);
  va_end(args);
  _exit(1);  // not reached: a fatal entry always passes the threshold
}

void SetOutputForTesting(int fd, std::string name) {
  Logger& log = TheLogger();
  std::lock_guard lock(log.mu);
  log.outFd = fd;
  log.outName = std::move(name);
}

void SetErrorOutputForTesting(int fd) {
  Logger& log = TheLogger();
  std::lock_guard lock(log.mu);
  log.errFd = fd;
}

}  // namespace logger
