/*
 * Checks the accounting day, which starts at 03:00 local time and lasts 24 hours, in both
 * directions: from an instant to its day, and from a day to its two bounds. Each of these tests
 * sets the time zone before it converts anything, as the functions take no zone argument. Failures
 * are checked twice, as the returned error and as the one red line caught by the fixture's log
 * sink. The last test covers the threshold below which a server clock offset is treated as none.
 */
#include "util/business_day.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/settable_clock.hpp"
#include "util/log.hpp"
#include "util/server_clock_offset.hpp"

namespace belmo::util {
namespace {

using namespace std::chrono_literals;

// value() throws on a text that does not parse, so a mistyped instant in a table fails the test
// instead of being compared.
Instant utc(const char* text) { return parse_rfc3339(text).value(); }

// UTC-05:00 all year round, written both as a POSIX rule and as the tzdata
// name (the latter only where tzdata is installed).
const std::vector<std::string> kMinusFive = {"<-05>5", "America/Bogota"};

class BusinessDayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink holds a pointer to this fixture, so TearDown has to remove it before the fixture is
    // destroyed.
    log::set_sink([this](log::Stream s, std::string_view text) {
      if (s == log::Stream::Err) err.emplace_back(text);
      else out.emplace_back(text);
    });
  }
  void TearDown() override {
    log::set_sink({});
    // The offset outlives the test that set it; clearing it lets the next test start without one.
    set_server_clock_offset_ms(std::nullopt);
  }
  std::vector<std::string> err;
  std::vector<std::string> out;
};

TEST_F(BusinessDayTest, DayTurnsAtThreeLocal) {
  for (const std::string& zone : kMinusFive) {
    test::ScopedTimeZone tz(zone);
    struct Case {
      const char* instant;
      const char* business_day;
      const char* local_date;
    };
    // At UTC-05:00 the day turns at 08:00Z. 07:59:59Z on 1 January is 02:59:59 local, so the date
    // is already 1 January while the business day is still 31 December. 05:00:00Z is local
    // midnight, which turns the date only. 07:00Z on 1 March is 02:00 local and falls back to the
    // last day of February, the 28th or, in 2024, the 29th.
    const std::vector<Case> cases = {
        {"2025-01-01T07:59:59Z", "2024-12-31", "2025-01-01"},
        {"2025-01-01T07:59:59.999999999Z", "2024-12-31", "2025-01-01"},
        {"2025-01-01T08:00:00Z", "2025-01-01", "2025-01-01"},
        {"2025-01-01T04:59:59Z", "2024-12-31", "2024-12-31"},
        {"2025-01-01T05:00:00Z", "2024-12-31", "2025-01-01"},
        {"2025-03-01T07:00:00Z", "2025-02-28", "2025-03-01"},
        {"2024-03-01T07:00:00Z", "2024-02-29", "2024-03-01"},
        {"2025-06-15T04:59:59Z", "2025-06-14", "2025-06-14"},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(business_day_of(utc(c.instant)), c.business_day) << zone << ' ' << c.instant;
      EXPECT_EQ(local_date_string(utc(c.instant)), c.local_date) << zone << ' ' << c.instant;
    }
  }
  EXPECT_TRUE(err.empty());
}

TEST_F(BusinessDayTest, BoundsAreLocalThreeAndADayLater) {
  for (const std::string& zone : kMinusFive) {
    test::ScopedTimeZone tz(zone);
    // The window is half open: the second bound is already the first instant of the next business
    // day.
    const auto bounds = business_day_bounds("2025-01-01");
    ASSERT_TRUE(bounds.has_value()) << zone;
    EXPECT_EQ(bounds->first, utc("2025-01-01T08:00:00Z")) << zone;
    EXPECT_EQ(bounds->second, utc("2025-01-02T08:00:00Z")) << zone;
    // Every instant of the window has that business day.
    EXPECT_EQ(business_day_of(bounds->first), "2025-01-01");
    EXPECT_EQ(business_day_of(bounds->second - 1ns), "2025-01-01");
    EXPECT_EQ(business_day_of(bounds->second), "2025-01-02");
  }
  EXPECT_TRUE(err.empty());
}

TEST_F(BusinessDayTest, InvalidTextsPrintTheRedLineAndFail) {
  test::ScopedTimeZone tz("<-05>5");
  // The reason names the first thing that fails, reading from the left. "2025-13-01" has the right
  // shape and fails only as a date, while a full timestamp is refused at the first character after
  // the day. Leading spaces are not trimmed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-02-30", "no such date 2025-02-30"},
      {"hoy", "expected a four-digit year"},
      {"2025-01-01x", "trailing characters after the day"},
      {"2025-01-01T03:00:00Z", "trailing characters after the day"},
      {"2025-1-01", "expected a two-digit month"},
      {"2025/01/01", "expected '-' after the year"},
      {"", "empty text"},
      {" 2025-01-01", "expected a four-digit year"},
      {"2025-13-01", "no such date 2025-13-01"},
  };
  for (const auto& [text, why] : cases) {
    // The lines pile up across cases, and each case must add exactly one.
    err.clear();
    const auto bounds = business_day_bounds(text);
    ASSERT_FALSE(bounds.has_value()) << text;
    EXPECT_EQ(bounds.error(), BusinessDayError::InvalidDay) << text;
    ASSERT_EQ(err.size(), 1u) << text;
    EXPECT_EQ(err[0], log::render(log::Color::Red, "Día contable inválido '" + text + "': " + why));
  }
  EXPECT_TRUE(out.empty());
}

TEST_F(BusinessDayTest, SkippedOrRepeatedThreeAmCannotBeResolved) {
  struct Case {
    const char* zone;
    const char* day;
  };
  // 03:00 skipped (clocks jump from 03:00 to 04:00) and repeated (clocks go
  // back from 04:00 to 03:00).
  const std::vector<Case> cases = {{"EST5EDT,M3.2.0/3,M11.1.0", "2025-03-09"},
                                   {"EST5EDT,M3.2.0,M11.1.0/4", "2025-11-02"}};
  // In these rules /3 and /4 are the local hour of the change, which is 2 when left out. The
  // second Sunday of March 2025 is the 9th and the first Sunday of November is the 2nd. No instant
  // and two instants both end in the same error.
  for (const Case& c : cases) {
    test::ScopedTimeZone tz(c.zone);
    err.clear();
    const auto bounds = business_day_bounds(c.day);
    ASSERT_FALSE(bounds.has_value()) << c.zone;
    EXPECT_EQ(bounds.error(), BusinessDayError::UnresolvableStart);
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0], log::render(log::Color::Red, std::string("No se pudo resolver las 3 AM locales de ") + c.day));
    // The neighbouring days resolve.
    EXPECT_TRUE(business_day_bounds("2025-06-01").has_value());
  }
}

TEST_F(BusinessDayTest, WindowIsExactlyADayWhenTheClockMoves) {
  // With changes at 02:00, 03:00 happens exactly once on every day, so each start can be resolved.
  test::ScopedTimeZone tz("EST5EDT,M3.2.0,M11.1.0");
  struct Case {
    const char* day;
    const char* start;
  };
  // 8 March: the local day is 23 h long; 1 November: 25 h.
  for (const Case& c : std::vector<Case>{{"2025-03-08", "2025-03-08T08:00:00Z"},
                                         {"2025-03-09", "2025-03-09T07:00:00Z"},
                                         {"2025-11-01", "2025-11-01T07:00:00Z"},
                                         {"2025-11-02", "2025-11-02T08:00:00Z"}}) {
    const auto bounds = business_day_bounds(c.day);
    ASSERT_TRUE(bounds.has_value()) << c.day;
    EXPECT_EQ(bounds->first, utc(c.start)) << c.day;
    // The end is the start plus 86,400 s, not the next local 03:00. The window of 8 March ends at
    // 08:00Z on the 9th, although the window of the 9th starts at 07:00Z.
    EXPECT_EQ(bounds->second - bounds->first, 86'400s) << c.day;
  }
}

TEST_F(BusinessDayTest, ClockSkewCountsFromTwoSeconds) {
  struct Case {
    std::optional<std::int64_t> stored;
    std::chrono::milliseconds skew;
  };
  // Under 2,000 ms either way the skew is zero; from there on it is the whole offset, not the part
  // above the limit. INT64_MIN is included because its magnitude does not fit in an int64, so a
  // limit check that negates it would overflow.
  const std::vector<Case> cases = {
      {std::nullopt, 0ms}, {0, 0ms},         {-1'999, 0ms},       {1'999, 0ms},
      {-2'000, -2s},       {2'000, 2s},      {-2'001, -2001ms},   {300'500, 300'500ms},
      {INT64_MIN, std::chrono::milliseconds{INT64_MIN}},
  };
  for (const Case& c : cases) {
    set_server_clock_offset_ms(c.stored);
    // The offset itself is kept as it was set; only clock_skew applies the limit.
    EXPECT_EQ(server_clock_offset_ms(), c.stored);
    EXPECT_EQ(clock_skew(), c.skew) << (c.stored ? *c.stored : 0);
  }
}

}  // namespace
}  // namespace belmo::util
