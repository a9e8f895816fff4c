// The process logger: one JSON object per line on standard output,
// {"level":"info","msg":"...","time":"YYYY-MM-DD HH:MM:SS"} (local time), each line formatted
// and written whole with one write under one lock, so lines from different threads never
// interleave. A line that cannot be written is reported on standard error and dropped; the
// caller goes on.
#pragma once

#include <string_view>

namespace logger {

// Sets up the process logger: output standard output, JSON lines, threshold info. Call once,
// before any other logger operation (runServer does it first).
void Init();

// One entry at level info whose message is msg unchanged. Thread-safe.
void Info(std::string_view msg);

// One entry at level info with the printf-formatted message ("%s" for texts, "%d" for
// integers; pass an error's message() with "%s"). Thread-safe.
void Infof(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One entry at level error with the formatted message: something the process goes on without
// but a user must hear of (a feature turned off at start-up, say). Thread-safe.
void Errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One entry at level fatal with the formatted message, then ends the process with status 1 at
// once: no exit handlers, no destructors, no other thread runs on. For failures the process
// cannot run without (start-up, serving), never inside a request. Thread-safe.
[[noreturn]] void Fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace logger
