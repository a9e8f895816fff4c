#include "base/sys_error.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "base/ascii.h"

namespace base {

std::string ErrnoReason(int err) {
  // strerrordesc_np gives the bare description (or null for an unknown number) without the
  // locale and without "Unknown error N", which is the text we must not show.
  const char* desc = strerrordesc_np(err);
  if (desc == nullptr) return "errno " + std::to_string(err);
  std::string text(desc);
  if (!text.empty()) text[0] = base::AsciiLower(text[0]);
  return text;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(ErrnoReason(err));
  return Error(err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo, std::move(text), err);
}

}  // namespace base
