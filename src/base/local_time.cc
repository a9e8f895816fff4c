/*
 * Breaks a time into local calendar fields and appends them as zero-padded digits, so stamps with
 * years in 0..9999 all have the same width.
 */
#include "base/local_time.h"

namespace base {
namespace {

void AppendTwoDigits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

void AppendLocalTime(std::string& out, std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  const int year = tm.tm_year + 1900;
  // Two digit pairs hold no sign and no fifth digit; within the range, year 987 gives 09 and 87.
  if (year >= 0 && year <= 9999) {
    AppendTwoDigits(out, year / 100);
    AppendTwoDigits(out, year % 100);
  } else {
    out += std::to_string(year);
  }
  out.push_back('-');
  AppendTwoDigits(out, tm.tm_mon + 1);
  out.push_back('-');
  AppendTwoDigits(out, tm.tm_mday);
  out.push_back(' ');
  AppendTwoDigits(out, tm.tm_hour);
  out.push_back(':');
  AppendTwoDigits(out, tm.tm_min);
  out.push_back(':');
  AppendTwoDigits(out, tm.tm_sec);
}

}  // namespace base
