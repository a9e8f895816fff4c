// Whole-buffer output on file descriptors.
#pragma once

#include <string_view>

namespace base {

// Writes all of data to fd, retrying EINTR and short writes; a non-blocking descriptor that
// is full is waited for rather than dropped. Returns 0, or the error number of the write that
// failed (EIO for a write of a non-empty buffer that makes no progress). Thread-safe as the
// descriptor is: concurrent callers on one descriptor may interleave.
int WriteAll(int fd, std::string_view data);

}  // namespace base
