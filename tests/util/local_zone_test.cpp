/*
 * Checks the conversions between UTC instants and local wall time around clock changes. offset_at
 * and local_of go from an instant to local time; resolve goes back and may find no instant, one or
 * two. The zone is set through ScopedTimeZone before the calls, which take no zone themselves.
 * Nearly all zones are written as POSIX rules, so the results do not depend on installed tzdata;
 * the one test that needs it skips itself without it.
 */
#include "util/local_zone.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/settable_clock.hpp"

namespace belmo::util {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

Instant utc_instant(const char* text) { return parse_rfc3339(text).value(); }

// US Eastern rules written out: spring forward at 02:00 (02:00-02:59
// skipped), fall back at 02:00 EDT (01:00-01:59 repeated).
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";
// Central Europe, east of UTC: back from 03:00 CEST to 02:00 CET.
constexpr const char* kCentral = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(LocalZone, OffsetAndLocalTimeFollowTheClockChanges) {
  test::ScopedTimeZone tz(kEastern);
  struct Case {
    const char* instant;
    seconds offset;
    year_month_day date;
    nanoseconds time_of_day;
  };
  // 06:59:59.5Z reads 01:59:59.5, and half a second later the clock reads 03:00. The two November
  // instants lie an hour apart and both read 01:30, so only the offset tells them apart. The last
  // case is still in the old year locally.
  const std::vector<Case> cases = {
      {"2025-01-15T12:00:00Z", -5h, 2025y / January / 15, 7h},
      {"2025-03-09T06:59:59.5Z", -5h, 2025y / March / 9, 1h + 59min + 59s + 500ms},
      {"2025-03-09T07:00:00Z", -4h, 2025y / March / 9, 3h},
      {"2025-11-02T05:30:00Z", -4h, 2025y / November / 2, 1h + 30min},
      {"2025-11-02T06:30:00Z", -5h, 2025y / November / 2, 1h + 30min},
      {"2025-01-01T04:59:59.999999999Z", -5h, 2024y / December / 31, 23h + 59min + 59s + 999'999'999ns},
  };
  for (const Case& c : cases) {
    const Instant t = utc_instant(c.instant);
    EXPECT_EQ(LocalZone::offset_at(t), c.offset) << c.instant;
    const LocalDateTime local = LocalZone::local_of(t);
    EXPECT_EQ(local.date, c.date) << c.instant;
    EXPECT_EQ(local.time_of_day, c.time_of_day) << c.instant;
    EXPECT_EQ(local.offset, c.offset) << c.instant;
  }
}

// The earliest and latest instants: their whole seconds do not fit in
// nanoseconds, so the local time must be made without going back to them.
TEST(LocalZone, LocalTimeAtTheEndsOfTheSpan) {
  {
    test::ScopedTimeZone tz("UTC0");
    // The earliest instant lies 9,223,372,036.854775808 s before 1970. Its second is rounded down,
    // to -9,223,372,037, which leaves a fraction of 0.145224192 s and never a negative one.
    const LocalDateTime first = LocalZone::local_of(Instant::min());
    EXPECT_EQ(first.date, 1677y / September / 21);
    EXPECT_EQ(first.time_of_day, 12min + 43s + 145'224'192ns);
    const LocalDateTime last = LocalZone::local_of(Instant::max());
    EXPECT_EQ(last.date, 2262y / April / 11);
    EXPECT_EQ(last.time_of_day, 23h + 47min + 16s + 854'775'807ns);
  }
  test::ScopedTimeZone tz(kEastern);
  const LocalDateTime first = LocalZone::local_of(Instant::min());
  EXPECT_EQ(first.date, 1677y / September / 20);
  // West of UTC the date is a day earlier, so the time is 24 h plus the negative offset plus the
  // UTC time: 19:12:43 for -5 h. The offset is taken from the result, so the check does not fix
  // which one applies that far back.
  EXPECT_EQ(first.time_of_day, 24h + first.offset + 12min + 43s + 145'224'192ns);
}

TEST(LocalZone, ResolvesNormalSkippedAndRepeatedWallTimes) {
  struct Case {
    const char* zone;
    year_month_day date;
    nanoseconds time_of_day;
    std::vector<const char*> instants;
  };
  // A skipped time lists no instant and a repeated one lists two, the earlier first. 02:30 in
  // Central Europe on 26 October is 00:30Z at +2 h and again 01:30Z at +1 h. 02:00 Eastern on 2
  // November has one instant only, as the repeated hour ends just before it.
  const std::vector<Case> cases = {
      {kEastern, 2025y / January / 15, 3h, {"2025-01-15T08:00:00Z"}},
      {kEastern, 2025y / March / 9, 1h + 59min + 59s, {"2025-03-09T06:59:59Z"}},
      {kEastern, 2025y / March / 9, 2h + 30min, {}},
      {kEastern, 2025y / March / 9, 3h, {"2025-03-09T07:00:00Z"}},
      {kEastern, 2025y / November / 2, 1h + 30min + 250ms, {"2025-11-02T05:30:00.250Z", "2025-11-02T06:30:00.250Z"}},
      {kEastern, 2025y / November / 2, 2h, {"2025-11-02T07:00:00Z"}},
      {kCentral, 2025y / March / 30, 2h + 15min, {}},
      {kCentral, 2025y / October / 26, 2h + 30min, {"2025-10-26T00:30:00Z", "2025-10-26T01:30:00Z"}},
      {kCentral, 2025y / July / 1, 0h, {"2025-06-30T22:00:00Z"}},
      {"<-05>5", 2025y / March / 9, 2h + 30min, {"2025-03-09T07:30:00Z"}},
      {"UTC0", 2025y / January / 1, 23h + 59min + 59s + 999'999'999ns, {"2025-01-01T23:59:59.999999999Z"}},
  };
  for (const Case& c : cases) {
    test::ScopedTimeZone tz(c.zone);
    const WallTimeInstants got = LocalZone::resolve(c.date, c.time_of_day);
    // This must stop the case when the counts differ, since the loop below indexes both lists up
    // to got.count.
    ASSERT_EQ(got.count, c.instants.size())
        << c.zone << ' ' << format_rfc3339(sys_days{c.date} + c.time_of_day, 0s, Fraction::Nanos);
    for (std::size_t i = 0; i < got.count; ++i) {
      EXPECT_EQ(got.at[i], utc_instant(c.instants[i])) << c.zone << ' ' << to_rfc3339(got.at[i]);
    }
  }
}

TEST(LocalZone, ResolveNamesNothingForImpossibleInput) {
  test::ScopedTimeZone tz("UTC0");
  EXPECT_EQ(LocalZone::resolve(2025y / February / 30, 3h).count, 0u);
  // The time of day must be at least 0 and below 24 h; 24 h is not read as the next midnight.
  EXPECT_EQ(LocalZone::resolve(2025y / January / 1, 24h).count, 0u);
  EXPECT_EQ(LocalZone::resolve(2025y / January / 1, -1ns).count, 0u);
  // An instant in nanoseconds spans only the years 1677 to 2262, so these valid dates have none.
  EXPECT_EQ(LocalZone::resolve(9999y / January / 1, 3h).count, 0u);
  EXPECT_EQ(LocalZone::resolve(0y / January / 1, 3h).count, 0u);
}

TEST(LocalZone, TzdataNamesWork) {
  test::ScopedTimeZone tz("America/Bogota");
  // An unknown zone name is read as UTC, and Bogotá is five hours behind it all year, so an offset
  // of 0 means that the name was not found.
  if (LocalZone::offset_at(utc_instant("2025-01-01T00:00:00Z")) == 0s) GTEST_SKIP() << "tzdata not installed";
  EXPECT_EQ(LocalZone::offset_at(utc_instant("2025-07-01T00:00:00Z")), -5h);
  const WallTimeInstants got = LocalZone::resolve(2025y / January / 1, 3h);
  ASSERT_TRUE(got.unique());
  EXPECT_EQ(got.earliest(), utc_instant("2025-01-01T08:00:00Z"));
}

}  // namespace
}  // namespace belmo::util
