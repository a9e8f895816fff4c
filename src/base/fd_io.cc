/*
 * Writes a whole buffer by calling write in a loop and dropping the part each call accepted.
 */
#include "base/fd_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace base {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = RetryEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        // Waits without a time limit; the poll's result is ignored because the next write reports
        // any error.
        RetryEintr([&] { return ::poll(&p, 1, -1); });
        continue;
      }
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace base
