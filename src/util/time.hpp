// UTC instants and their texts: RFC 3339 (read and written), the RFC 2822 /
// HTTP Date header (read) and the HTTP IMF-fixdate (written). Pure functions
// of their arguments; any thread.
//
// An `Instant` is a count of nanoseconds since 1970-01-01T00:00:00Z in a
// signed 64-bit integer, so it spans 1677-09-21T00:12:43.145224192Z to
// 2262-04-11T23:47:16.854775807Z. Texts outside that span are refused when
// read; conversions from wider counts saturate at the ends.
//
// Stored times: every time written to a database uses `to_rfc3339` (the
// canonical form). Comparing two stored texts compares their instants only
// because both were written in that one form; a text written in another form
// (a "Z" suffix, another offset, another number of fraction digits) does not
// sort with them and must be parsed before it is compared.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace belmo::util {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// Unix counts, rounded down (towards the past) for instants before 1970 too.
std::int64_t unix_seconds(Instant t);
std::int64_t unix_millis(Instant t);
// Saturate at Instant::min() / Instant::max() when the count does not fit.
Instant from_unix_seconds(std::int64_t seconds);
Instant from_unix_millis(std::int64_t millis);

// The UTC date of `t` and the time since that date's start (which, for the
// earliest instants, is itself outside the span).
struct UtcDayTime {
  std::chrono::sys_days date;
  std::chrono::nanoseconds time_of_day;
};
UtcDayTime utc_day_time(Instant t);

// The instant `time_of_day` after the start of `date` in UTC, saturating at
// Instant::min() / Instant::max() for a date outside the span (a day read
// from outside, or the business day of an instant at an end of the span).
Instant utc_instant_of(std::chrono::sys_days date, std::chrono::nanoseconds time_of_day);

// `t` moved by `by`, saturating at Instant::min() / Instant::max() (for a
// time read from outside moved by a skew, either of which may lie near an
// end of the span).
Instant shifted(Instant t, std::chrono::milliseconds by);

// `later - earlier` in whole milliseconds, each side's sub-second part first
// truncated to whole milliseconds (so 0.9999 s - 0.0001 s is 999 ms).
std::int64_t millis_between(Instant later, Instant earlier);

// ---- RFC 3339 reading ----
//
// Accepted: "YYYY-MM-DD" then 'T', 't' or one blank, then "HH:MM:SS", an
// optional '.' with at least one digit (digits past the ninth are read and
// ignored, i.e. truncated to nanoseconds), then 'Z', 'z' or "+HH:MM" /
// "-HH:MM" (hours 00-23, minutes 00-59; "-00:00" reads as UTC). Refused:
// anything else, including calendar dates that do not exist, hour 24, minute
// 60, trailing characters, non-ASCII bytes and the empty text.
//
// Leap second: a second of 60 is accepted only where the UTC time it names is
// 23:59:60 (any date; leap tables are not consulted) and reads as the last
// nanosecond of 23:59:59, so it stays in its UTC day and sorts after every
// other instant of that second. Nothing is ever written with ":60".

struct ParsedRfc3339 {
  Instant instant;
  std::chrono::seconds offset{0};  // the offset written in the text ('Z' is 0)
};

std::expected<Instant, std::string> parse_rfc3339(std::string_view text);
std::expected<ParsedRfc3339, std::string> parse_rfc3339_with_offset(std::string_view text);

// The same reader, also accepting the letters "UTC" in any case in place of
// the offset, and blanks (spaces, tabs) after the offset. For texts that
// come from people or older records; stored and exchanged times use the
// strict reader.
std::expected<Instant, std::string> parse_rfc3339_relaxed(std::string_view text);

// ---- RFC 3339 writing ----

// How many fraction digits to write. Fixed counts truncate (never round).
enum class Fraction {
  Shortest,  // none, 3, 6 or 9: the fewest that hold the value exactly
  None,
  Millis,
  Micros,
  Nanos,
};

// The canonical stored form: UTC, the offset written "+00:00" (never "Z"),
// `Fraction::Shortest`. "2025-01-01T08:00:00+00:00",
// "2025-01-01T08:00:00.120+00:00", "2025-01-01T08:00:00.000001+00:00".
std::string to_rfc3339(Instant t);

// UTC with the suffix "Z": "2025-01-01T08:00:00.120Z",
// "2025-01-01T08:00:00.120000Z", "2025-01-01T08:00:00Z".
std::string to_rfc3339_millis_z(Instant t);
std::string to_rfc3339_micros_z(Instant t);
std::string to_rfc3339_seconds_z(Instant t);

// The text a stored time is compared and ordered by: the canonical form of
// its instant when it reads as RFC 3339, so that texts of any offset compare
// as their instants do; the text itself when it does not.
std::string comparable_rfc3339(std::string_view text);

// The wall time at `offset` from UTC, written with that offset
// ("2024-05-01T03:00:00-05:00"); an offset of zero is written "+00:00".
// The offset is used to the whole minute.
std::string format_rfc3339(Instant t, std::chrono::seconds offset, Fraction fraction);

// ---- RFC 2822 / HTTP Date ----
//
// Reads "[Day, ]D[D] Mon YYYY HH:MM[:SS] ZONE" with ZONE "GMT", "UT", "UTC",
// a North American zone name ("EST", "EDT", "CST", ... "PDT") or "+HHMM" /
// "-HHMM"; names are matched in any case, blanks may be repeated, a two- or
// three-digit year is read as RFC 2822's obsolete form (00-49 → 20xx, 50-999
// → 1900 + year). A weekday that does not match the date is refused, as are
// trailing characters and comments.
std::expected<Instant, std::string> parse_rfc2822(std::string_view text);

// The HTTP IMF-fixdate form, always in GMT: "Tue, 15 Dec 2026 03:26:14 GMT".
// The sub-second part is dropped.
std::string to_http_date(Instant t);

}  // namespace belmo::util
