/*
 * Converts between seconds since 1970, calendar fields and timestamp text; localtime_r serves only
 * to find the local zone's offset. ParseTimestamp checks the fields, counts days with
 * daysFromCivil and takes the offset off, while Format and LogClock go the other way through
 * fieldsOf, which adds the offset and splits the days with civilFromDays. FromUnix brings
 * nanoseconds into range, which the comparisons of Time rely on.
 */
#include "base/time.h"

#include <cstdio>
#include <ctime>

namespace tandemoor {
namespace {

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, which puts the leap day last. 1970-01-01 counts to year 1969: era
  // 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down: year -1
  // gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 gives 145999 / 365 = 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the calendar year that daysFromCivil took them from.
  y += m <= 2;
}

// Rounds down, also below zero: second -1 falls on day -1, which leaves fieldsOf a remainder of
// 86399, or 23:59:59 on 1969-12-31.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

int32_t localOffsetAt(int64_t unixSec) {
  time_t t = static_cast<time_t>(unixSec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

struct Fields {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Fields fieldsOf(int64_t unixSec, int32_t offset) {
  int64_t s = unixSec + offset;
  int64_t days = floorDiv(s, 86400);
  int64_t rem = s - days * 86400;
  Fields f{};
  civilFromDays(days, f.year, f.month, f.day);
  f.hour = static_cast<unsigned>(rem / 3600);
  f.minute = static_cast<unsigned>(rem / 60 % 60);
  f.second = static_cast<unsigned>(rem % 60);
  return f;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offsetSec) {
  // Normalise nanoseconds into [0, 1e9).
  sec += floorDiv(nsec, 1000000000);
  // Comes after the carry into sec, which needs the nsec passed in. With nsec -1, sec drops by one
  // and nsec becomes 999999999.
  nsec = static_cast<int32_t>(nsec - floorDiv(nsec, 1000000000) * 1000000000);
  Time t;
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offsetSec;
  return t;
}

Time Time::FromUnixNano(int64_t ns) {
  return FromUnix(floorDiv(ns, 1000000000), static_cast<int32_t>(ns - floorDiv(ns, 1000000000) * 1000000000));
}

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), localOffsetAt(ts.tv_sec));
}

Time Time::Local() const { return FromUnix(sec_, nsec_, localOffsetAt(sec_)); }

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t ns = d.count();
  // The two nanosecond parts sum to less than 2,000,000,000, which fits int32_t; FromUnix carries
  // the excess into the seconds.
  return FromUnix(sec_ + floorDiv(ns, 1000000000),
                  nsec_ + static_cast<int32_t>(ns - floorDiv(ns, 1000000000) * 1000000000), offset_);
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  return std::chrono::nanoseconds((sec_ - o.sec_) * 1000000000LL + (nsec_ - o.nsec_));
}

std::string Time::Format() const {
  Fields f = fieldsOf(sec_, offset_);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(f.year),
                        f.month, f.day, f.hour, f.minute, f.second);
  std::string out(buf, static_cast<size_t>(n));
  if (nsec_ != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09d", nsec_);
    // The zero padding keeps the place value: 5,000,000 ns is "005000000" and is cut to "005".
    std::string_view fv(frac, 9);
    while (!fv.empty() && fv.back() == '0') fv.remove_suffix(1);
    out += '.';
    out += fv;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    // The sign is printed apart from the hours, so -1800 reads "-00:30".
    int32_t off = offset_ < 0 ? -offset_ : offset_;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

Result<Time> ParseTimestamp(std::string_view s) {
  auto bad = [&] { return Fail("parsing time \"" + std::string(s) + "\": not an RFC 3339 timestamp"); };
  int year, month, day, hour, minute, second;
  // The size test stands before the first plain index; 20 is the length of the shortest form, with
  // "Z" and no fraction.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return bad();
  // The month is checked before daysIn uses it as an index. A leap second, :60, is refused.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysIn(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return bad();
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // A tenth digit is refused, not rounded, which also keeps nsec within int32_t.
      if (pos - start >= 9) return bad();
      nsec = nsec * 10 + (s[pos] - '0');
      pos++;
    }
    if (pos == start) return bad();
    // Scales to nanoseconds: ".25" reads as 25 and is multiplied by ten seven times, giving
    // 250,000,000.
    for (size_t i = pos - start; i < 9; i++) nsec *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    offset = 0;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  // The text shows local time, so 10:00+02:00 is stored as 08:00 UTC with offset 7200.
  return Time::FromUnix(local - offset, nsec, offset);
}

// Callers cannot tell bad text from a valid 0001-01-01T00:00:00Z.
Time ParseTimeOrZero(std::string_view text) {
  auto t = ParseTimestamp(text);
  return t ? *t : Time();
}

// Uses the offset t carries, so local time needs a Time from Now or Local.
std::string LogClock(const Time& t) {
  Fields f = fieldsOf(t.Unix(), t.Offset());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld/%02u/%02u %02u:%02u:%02u", static_cast<long long>(f.year), f.month,
                f.day, f.hour, f.minute, f.second);
  return buf;
}

}  // namespace tandemoor
