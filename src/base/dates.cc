/*
 * Formats times as HTTP dates, RFC 3339 text and local stamps, and parses the three HTTP date
 * forms. The parser takes the weekday first, then tells the forms apart by the length and
 * punctuation of what follows. Each form fills a std::tm from fixed positions and ends in Finish,
 * which checks the ranges and converts as UTC. Names come from fixed English tables, so the locale
 * has no influence.
 */
#include "base/dates.h"

#include <cstdio>
#include <cstring>

namespace base {
namespace {

// Indexed by tm_wday (Sunday is 0), and kLongDays in ParseHttpDate must keep the same order.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Needs v in 0..99; a larger value would give a character that is no digit.
void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Takes exactly len digits, with no sign or blank, and sets out only on success. Callers ask for
// at most four digits, so v cannot overflow.
bool ReadNum(std::string_view s, size_t pos, size_t len, int& out) {
  if (pos + len > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < len; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

int MonthIndex(std::string_view s, size_t pos) {
  if (pos + 3 > s.size()) return -1;
  for (int m = 0; m < 12; ++m)
    if (s.substr(pos, 3) == kMonths[m]) return m;
  return -1;
}

// The first ReadNum and the length test come before any indexing, so a short string fails rather
// than being read past its end.
bool ReadClock(std::string_view s, size_t pos, std::tm& tm) {
  return ReadNum(s, pos, 2, tm.tm_hour) && pos + 8 <= s.size() && s[pos + 2] == ':' &&
         ReadNum(s, pos + 3, 2, tm.tm_min) && s[pos + 5] == ':' &&
         ReadNum(s, pos + 6, 2, tm.tm_sec);
}

bool DayNameAt(std::string_view s, std::string_view& rest) {
  for (const char* d : kDays) {
    if (s.substr(0, 3) == d) {
      rest = s.substr(3);
      return true;
    }
  }
  return false;
}

// ReadNum never yields a negative, so only the day needs a lower bound. Second 60 is let through
// for leap seconds, and timegm carries it into the next minute: 23:59:60 becomes 00:00:00 of the
// next day.
std::optional<std::time_t> Finish(std::tm& tm) {
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  return timegm(&tm);
}

}  // namespace

void FormatHttpDate(std::time_t t, char out[29]) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::memcpy(out, kDays[tm.tm_wday], 3);
  out[3] = ',';
  out[4] = ' ';
  Put2(out + 5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths[tm.tm_mon], 3);
  out[11] = ' ';
  const int year = tm.tm_year + 1900;
  Put2(out + 12, (year / 100) % 100);
  Put2(out + 14, year % 100);
  out[16] = ' ';
  Put2(out + 17, tm.tm_hour);
  out[19] = ':';
  Put2(out + 20, tm.tm_min);
  out[22] = ':';
  Put2(out + 23, tm.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
}

std::string FormatHttpDate(std::time_t t) {
  char buf[29];
  FormatHttpDate(t, buf);
  // The buffer has no terminator, so the length must be given.
  return std::string(buf, sizeof buf);
}

std::optional<std::time_t> ParseHttpDate(std::string_view s) {
  return ParseHttpDate(s, std::time(nullptr));
}

std::optional<std::time_t> ParseHttpDate(std::string_view s, std::time_t now) {
  std::tm tm{};
  std::string_view rest;
  if (!DayNameAt(s, rest)) return std::nullopt;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (rest.size() == 26 && rest.substr(0, 2) == ", ") {
    int mon;
    // The length check above makes the fixed indexes valid. The weekday is not compared with the
    // date.
    if (ReadNum(rest, 2, 2, tm.tm_mday) && rest[4] == ' ' && (mon = MonthIndex(rest, 5)) >= 0 &&
        rest[8] == ' ' && ReadNum(rest, 9, 4, tm.tm_year) && rest[13] == ' ' &&
        ReadClock(rest, 14, tm) && rest.substr(22) == " GMT") {
      tm.tm_mon = mon;
      tm.tm_year -= 1900;
      return Finish(tm);
    }
    return std::nullopt;
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (rest.size() == 21 && rest[0] == ' ') {
    int mon = MonthIndex(rest, 1);
    if (mon < 0 || rest[4] != ' ') return std::nullopt;
    const std::string_view day = rest.substr(5, 2);
    // asctime pads a one-digit day with a blank, which ReadNum would refuse, so only the second
    // character is read.
    if (day[0] == ' ') {
      if (!ReadNum(rest, 6, 1, tm.tm_mday)) return std::nullopt;
    } else if (!ReadNum(rest, 5, 2, tm.tm_mday)) {
      return std::nullopt;
    }
    if (rest[7] != ' ' || !ReadClock(rest, 8, tm) || rest[16] != ' ' ||
        !ReadNum(rest, 17, 4, tm.tm_year))
      return std::nullopt;
    tm.tm_mon = mon;
    tm.tm_year -= 1900;
    return Finish(tm);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  static constexpr const char* kLongDays[] = {"day",   "day", "sday", "nesday",
                                              "rsday", "day", "urday"};
  // The first three letters pick the day and the rest of its name must follow: "Wed" needs
  // "nesday".
  for (int d = 0; d < 7; ++d) {
    if (s.substr(0, 3) != kDays[d]) continue;
    const std::string_view tail = kLongDays[d];
    if (rest.substr(0, tail.size()) != tail) return std::nullopt;
    rest.remove_prefix(tail.size());
    int mon, yy;
    if (rest.size() == 24 && rest.substr(0, 2) == ", " && ReadNum(rest, 2, 2, tm.tm_mday) &&
        rest[4] == '-' && (mon = MonthIndex(rest, 5)) >= 0 && rest[8] == '-' &&
        ReadNum(rest, 9, 2, yy) && rest[11] == ' ' && ReadClock(rest, 12, tm) &&
        rest.substr(20) == " GMT") {
      tm.tm_mon = mon;
      std::tm today{};
      gmtime_r(&now, &today);
      const int thisYear = today.tm_year + 1900;
      // With now in 2026, 94 gives 2094, which is past 2076 and becomes 1994, while 76 stays 2076.
      int year = thisYear - thisYear % 100 + yy;
      if (year > thisYear + 50) year -= 100;
      tm.tm_year = year - 1900;
      return Finish(tm);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string FormatRfc3339Millis(int64_t ms) {
  // Rounds down, since plain division rounds toward zero and would leave a negative fraction
  // before the epoch: -1 gives second -1 and 999 ms, so 23:59:59.999.
  const int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const auto t = static_cast<time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms - secs * 1000));
  return buf;
}

void AppendLocalTime(std::string& out, std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  const int year = tm.tm_year + 1900;
  char two[2];
  const auto append2 = [&](int v) {
    Put2(two, v);
    out.append(two, 2);
  };
  // Put2 can only write a year as two pairs of digits within this range; other years go through
  // to_string.
  if (year >= 0 && year <= 9999) {
    append2(year / 100);
    append2(year % 100);
  } else {
    out += std::to_string(year);
  }
  out.push_back('-');
  append2(tm.tm_mon + 1);
  out.push_back('-');
  append2(tm.tm_mday);
  out.push_back(' ');
  append2(tm.tm_hour);
  out.push_back(':');
  append2(tm.tm_min);
  out.push_back(':');
  append2(tm.tm_sec);
}

}  // namespace base
