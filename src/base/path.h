// Lexical path helpers: no file system is consulted.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The shortest path equivalent to p by purely lexical processing: runs of "/" become one,
// "." elements go, each ".." removes the element before it (".." directly after a leading "/"
// is dropped; leading ".." of a relative path stay), a trailing "/" goes unless the result is
// "/", and an empty result is ".". "/a//b/./../c/" gives "/a/c".
std::string CleanPath(std::string_view p);

// Whether CleanPath(p) == p.
bool IsCleanPath(std::string_view p);

// The last element of p: "" gives ".", all trailing "/" are dropped ("/" alone stays "/"),
// then what follows the last "/". "/api/files/x.md/" gives "x.md".
std::string BaseName(std::string_view p);

// dir and name joined by "/" (an empty dir gives name alone), then cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace base
