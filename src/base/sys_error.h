// Turns system error numbers into the texts users see.
//
// The one place where errno becomes words: "open data/a.md: no such file or directory".
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// glibc's strerror text for err with its first letter in lower case ("no such file or
// directory"); "errno N" for a number the system has no message for. Thread-safe.
std::string ErrnoReason(int err);

// An Error whose text is "<op> <path>: <reason>" and whose cause is err; its kind is kNotFound
// for ENOENT and kIo otherwise. op is the name of the
// failed step ("open", "read", "mkdir", ...). An empty path still gets its blank: "mkdir : ...".
Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace base
