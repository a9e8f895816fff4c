// The process logger: one JSON object per line on standard output,
// {"level":"info","msg":"...","time":"YYYY-MM-DD HH:MM:SS"}, each line written whole with one
// write under one lock, so lines from different threads never interleave.
#pragma once

#include <string_view>

namespace logger {

// Creates the process logger (output standard output, JSON lines, threshold info). Call once,
// before any other logger operation.
void Init();

// One entry at level info with msg unchanged. Thread-safe.
void Info(std::string_view msg);

// One entry at level info with the printf-formatted message. Thread-safe.
void Infof(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One entry at level fatal with the formatted message, then the exit action with status 1.
// For start-up failures only, never inside a request.
[[noreturn]] void Fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace logger
