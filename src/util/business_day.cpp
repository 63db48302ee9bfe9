/*
 * Turns instants into day names and day names back into instants, with LocalZone doing all the
 * zone work. One way, the local date is taken, moved back a day before kDayStart where the
 * business day is wanted, and written by format_day. The other way, parse_day checks the text and
 * LocalZone::resolve finds the instant of its kDayStart. The skew stands apart and filters the
 * stored server offset.
 */
#include "util/business_day.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "util/local_zone.hpp"
#include "util/log.hpp"
#include "util/server_clock_offset.hpp"

namespace belmo::util {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::seconds;

constexpr std::chrono::nanoseconds kDayStart = hours{3};
constexpr std::int64_t kSkewThresholdMs = 2'000;

}  // namespace

std::expected<std::chrono::year_month_day, std::string> parse_day(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty text"));
  // Checks the bound before reading, so a short text fails at its first missing position.
  const auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  // Checks nothing itself: call it only once digit() has accepted the whole range. For
  // "2024-03-09", value(5, 2) gives 0 * 10 + 3 = 3.
  const auto value = [&](std::size_t from, std::size_t n) {
    unsigned v = 0;
    for (std::size_t i = from; i < from + n; ++i) v = v * 10 + static_cast<unsigned>(text[i] - '0');
    return v;
  };
  for (std::size_t i = 0; i < 4; ++i) {
    if (!digit(i)) return std::unexpected(std::string("expected a four-digit year"));
  }
  if (text.size() < 5 || text[4] != '-') return std::unexpected(std::string("expected '-' after the year"));
  if (!digit(5) || !digit(6)) return std::unexpected(std::string("expected a two-digit month"));
  if (text.size() < 8 || text[7] != '-') return std::unexpected(std::string("expected '-' after the month"));
  if (!digit(8) || !digit(9)) return std::unexpected(std::string("expected a two-digit day"));
  if (text.size() > 10) return std::unexpected(std::string("trailing characters after the day"));
  const unsigned y = value(0, 4);
  const unsigned m = value(5, 2);
  const unsigned d = value(8, 2);
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(y)}, std::chrono::month{m},
                                         std::chrono::day{d}};
  // The shape alone lets through 2023-02-29 or month 13; ok() rejects them.
  if (!date.ok()) return std::unexpected(fmt::format("no such date {:04}-{:02}-{:02}", y, m, d));
  return date;
}

std::string format_day(std::chrono::year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::string business_day_of(Instant t) {
  const LocalDateTime local = LocalZone::local_of(t);
  // Exactly 03:00 stays on its own date. At 02:59 on 2024-03-01 the result is 2024-02-29:
  // subtracting in sys_days carries across month and year ends.
  if (local.time_of_day < kDayStart) {
    return format_day(std::chrono::year_month_day{std::chrono::sys_days{local.date} - days{1}});
  }
  return format_day(local.date);
}

std::expected<std::pair<Instant, Instant>, BusinessDayError> business_day_bounds(std::string_view day) {
  const auto date = parse_day(day);
  if (!date) {
    log::error("Día contable inválido '{}': {}", day, date.error());
    return std::unexpected(BusinessDayError::InvalidDay);
  }
  const WallTimeInstants start = LocalZone::resolve(*date, kDayStart);
  // Both a skipped 03:00 (no instant) and a repeated one (two) stop here, so earliest() below
  // reads the only match.
  if (!start.unique()) {
    log::error("No se pudo resolver las 3 AM locales de {}", day);
    return std::unexpected(BusinessDayError::UnresolvableStart);
  }
  // The window is a fixed 86,400 s even when the local day is 23 or 25 h.
  return std::pair{start.earliest(), start.earliest() + seconds{86'400}};
}

std::string local_date_string(Instant t) { return format_day(LocalZone::local_of(t).date); }

std::chrono::milliseconds clock_skew() {
  const auto offset = server_clock_offset_ms();
  // Both comparisons are strict: 1999 gives zero, while 2000 and -2000 pass through with their
  // sign.
  if (!offset || (*offset < kSkewThresholdMs && *offset > -kSkewThresholdMs)) {
    return std::chrono::milliseconds{0};
  }
  return std::chrono::milliseconds{*offset};
}

}  // namespace belmo::util
