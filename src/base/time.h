// Time: an instant with nanosecond precision and the zone offset it is shown
// in. The zero value is 0001-01-01T00:00:00Z, which is also what unparsable
// timestamp text reads as.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tandemoor {

class Time {
 public:
  // Seconds from 1970-01-01T00:00:00Z to 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

  Time() = default;
  static Time Now();                       // the local zone's offset
  static Time FromUnix(int64_t sec, int32_t nsec = 0, int32_t offsetSec = 0);
  static Time FromUnixNano(int64_t ns);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int64_t UnixNano() const { return sec_ * 1000000000LL + nsec_; }
  int64_t UnixMilli() const { return sec_ * 1000LL + nsec_ / 1000000; }
  int32_t Offset() const { return offset_; }

  Time UTC() const { return FromUnix(sec_, nsec_, 0); }
  Time Local() const;
  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& other) const;

  // Timestamp text: RFC 3339, up to nine fractional digits with trailing
  // zeros dropped (no fraction when zero), "Z" for UTC or "+hh:mm".
  std::string Format() const;

  // Same instant, regardless of the zone it is shown in.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;  // seconds east of UTC, for display only
};

// Strict timestamp parsing: "YYYY-MM-DDThh:mm:ss[.f{1,9}](Z|±hh:mm)".
Result<Time> ParseTimestamp(std::string_view text);
// Lenient form used by readers of stored text: anything unparsable is the zero time.
Time ParseTimeOrZero(std::string_view text);

// "year/month/day hours:minutes:seconds" in the local zone, as log lines start.
std::string LogClock(const Time& t);

}  // namespace tandemoor
