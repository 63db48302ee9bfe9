// The business day: the accounting day of the business, from 03:00:00 local
// time on one date up to (not including) 03:00:00 of the next, named by the
// date on which it starts and written "%Y-%m-%d". Also the plain local date
// of an instant and the server-clock skew. The date functions depend only on
// their argument and the process's local zone (util/local_zone.hpp) and may
// run on any thread.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "util/time.hpp"

namespace belmo::util {

enum class BusinessDayError {
  InvalidDay,         // the text is not a "%Y-%m-%d" date
  UnresolvableStart,  // 03:00 of that date is skipped or repeated locally
};

// The business day that contains the instant: its local date, or the date
// before when the local time of day is before 03:00:00.
std::string business_day_of(Instant t);

// The UTC window of a business day: its local 03:00 and exactly 86,400 s
// later, also on a day whose local clock moves. On failure prints the red
// line that says why and returns the error; the caller decides what to skip.
std::expected<std::pair<Instant, Instant>, BusinessDayError> business_day_bounds(std::string_view day);

// The local calendar date of the instant, "%Y-%m-%d", with no 03:00 shift.
std::string local_date_string(Instant t);

// The stored server-clock offset when it is at least 2 s either way, else
// zero. Callers add it to local instants that they compare with instants
// reported by the server.
std::chrono::milliseconds clock_skew();

// Strict "%Y-%m-%d": four-digit year, two-digit month and day, a date that
// exists, nothing after the day. The error describes the failure.
std::expected<std::chrono::year_month_day, std::string> parse_day(std::string_view text);
std::string format_day(std::chrono::year_month_day date);

}  // namespace belmo::util
