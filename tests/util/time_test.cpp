/*
 * Pins how an Instant, a signed 64-bit count of nanoseconds from the Unix epoch, turns into text
 * and whole-unit counts and back, and how now() follows the installed clock. Most tests walk a
 * table of cases, and several feed a formatter's output to the matching parser, so a change to one
 * side shows up against the other. Parsers return either a value or an error message, so the tests
 * establish which one is held before reading it. The two ends of the span get tests of their own,
 * because there the plain arithmetic on nanoseconds would overflow.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/settable_clock.hpp"
#include "util/clock.hpp"

namespace belmo::util {
namespace {

using namespace std::chrono_literals;

// Takes the raw count, negative for times before 1970, so that an expected value does not pass
// through the conversions under test.
Instant at_ns(std::int64_t ns) { return Instant{std::chrono::nanoseconds{ns}}; }

// 2025-01-01T08:00:00Z
constexpr std::int64_t kNewYear8 = 1'735'718'400;

TEST(Rfc3339Parse, AcceptedFormsReadAsTheirInstant) {
  struct Case {
    std::string text;
    std::int64_t unix_ns;
    // Seconds east of UTC, negative to the west: "-05:00" is -18'000.
    std::int64_t offset_s;
  };
  const std::int64_t base = kNewYear8 * 1'000'000'000;
  // The offset is subtracted from the written time to reach UTC. For "2024-12-31T23:59:59.5-08:15"
  // that adds 8 h 15 min and gives 08:14:59.5 on January 1, which is 899.5 s after base.
  const std::vector<Case> cases = {
      {"2025-01-01T08:00:00Z", base, 0},
      {"2025-01-01t08:00:00z", base, 0},
      {"2025-01-01 08:00:00+00:00", base, 0},
      {"2025-01-01T03:00:00-05:00", base, -5 * 3600},
      {"2025-01-01T13:30:00+05:30", base, 5 * 3600 + 1800},
      {"2025-01-01T08:00:00-00:00", base, 0},
      {"2024-12-31T23:59:59.5-08:15", base + 899'500'000'000, -(8 * 3600 + 900)},
      {"2025-01-01T08:00:00.1Z", base + 100'000'000, 0},
      {"2025-01-01T08:00:00.120Z", base + 120'000'000, 0},
      {"2025-01-01T08:00:00.000001+00:00", base + 1'000, 0},
      {"2025-01-01T08:00:00.123456789Z", base + 123'456'789, 0},
      // Digits past the ninth are read and dropped, never rounded.
      {"2025-01-01T08:00:00.1234567899999Z", base + 123'456'789, 0},
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1969-12-31T23:59:59.999999999Z", -1, 0},
      {"2024-02-29T00:00:00Z", 1'709'164'800'000'000'000, 0},
      // The leap second reads as the last nanosecond of its UTC day.
      {"2016-12-31T23:59:60Z", 1'483'228'800'000'000'000 - 1, 0},
      {"2016-12-31T18:59:60.5-05:00", 1'483'228'800'000'000'000 - 1, -5 * 3600},
  };
  for (const Case& c : cases) {
    const auto p = parse_rfc3339_with_offset(c.text);
    // Stops the test before p is dereferenced below. The streamed operands are evaluated only when
    // the assertion fails, so p.error() is not read from a parse that succeeded.
    ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error();
    EXPECT_EQ(p->instant.time_since_epoch().count(), c.unix_ns) << c.text;
    EXPECT_EQ(p->offset.count(), c.offset_s) << c.text;
    // The parser without an offset must agree with the one that reports it, on the same text.
    EXPECT_EQ(parse_rfc3339(c.text), p->instant) << c.text;
  }
}

TEST(Rfc3339Parse, RefusesEverythingElseWithAMessage) {
  // Held as std::string and not const char*, because the entry with a NUL as its 21st byte would
  // otherwise end after its first 20 characters, which are a valid time.
  const std::vector<std::string> refused = {
      "",
      "2025-01-01",
      "2025-01-01T08:00:00",          // no offset
      "2025-01-01T08:00Z",            // no seconds
      "2025-01-01T08:00:00.Z",        // empty fraction
      "2025-01-01T08:00:00,5Z",
      "2025-1-01T08:00:00Z",
      "25-01-01T08:00:00Z",
      "2025-01-01X08:00:00Z",
      "2025-01-01  08:00:00Z",
      "2025-02-30T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2025-13-01T00:00:00Z",
      "2025-00-10T00:00:00Z",
      "2025-01-00T00:00:00Z",
      "2025-01-01T24:00:00Z",
      "2025-01-01T23:60:00Z",
      "2025-01-01T23:59:61Z",
      "2025-01-01T12:00:60Z",         // a leap second not at 23:59:60 UTC
      "2025-01-01T08:00:00+24:00",
      "2025-01-01T08:00:00+05:60",
      "2025-01-01T08:00:00+0500",
      "2025-01-01T08:00:00+5:00",
      "2025-01-01T08:00:00Z ",
      "2025-01-01T08:00:00Zx",
      "2025-01-01T08:00:00+00:00:00",
      " 2025-01-01T08:00:00Z",
      "2025-01-01T08:00:00 UTC",
      "2025-01-01T08:00:00\xc3\xa9Z",  // non-ASCII
      "2025-01-01T08:00:00\xff",       // invalid UTF-8
      std::string("2025-01-01T08:00:00Z\0", 21),
      "1600-01-01T00:00:00Z",          // outside the span of an Instant
      "2263-01-01T00:00:00Z",
      "hoy",
  };
  for (const std::string& text : refused) {
    const auto p = parse_rfc3339(text);
    ASSERT_FALSE(p.has_value()) << '"' << text << "\" read as " << p->time_since_epoch().count();
    EXPECT_FALSE(p.error().empty()) << text;
  }
  // The message has to repeat the date it refused, so that whoever reads it can tell which input
  // was at fault.
  EXPECT_NE(parse_rfc3339("2025-02-30T00:00:00Z").error().find("2025-02-30"), std::string::npos);
}

TEST(Rfc3339Parse, RelaxedAlsoTakesUtcWordAndTrailingBlanks) {
  const Instant expected = from_unix_seconds(kNewYear8);
  // The word stands directly after the seconds, in upper, lower or mixed case, and the blanks at
  // the end may be spaces or tabs. A numeric offset is still applied: 03:00 at -05:00 is 08:00
  // UTC.
  for (const char* text : {"2025-01-01T08:00:00UTC", "2025-01-01 08:00:00utc", "2025-01-01t08:00:00Utc \t",
                           "2025-01-01T08:00:00Z  ", "2025-01-01T03:00:00-05:00 "}) {
    const auto p = parse_rfc3339_relaxed(text);
    ASSERT_TRUE(p.has_value()) << text << ": " << p.error();
    EXPECT_EQ(*p, expected) << text;
  }
  // Relaxed parsing still demands an offset: a bare time is refused, as is a blank before the
  // word, a part of the word, or the word with a letter after it.
  for (const char* text : {"2025-01-01", "2025-01-01T08:00:00 UTC", "2025-01-01T08:00:00UT",
                           "2025-01-01T08:00:00UTCx", "2025-01-01T08:00:00"}) {
    EXPECT_FALSE(parse_rfc3339_relaxed(text).has_value()) << text;
  }
}

TEST(Rfc3339Format, WritesEachFormAndReadsBack) {
  struct Case {
    std::int64_t unix_ns;
    // Keeps the value exactly and writes no fraction when there is none. Otherwise the digits come
    // in groups of three: 120 ms is ".120", 1 µs is ".000001".
    const char* canonical;
    const char* millis_z;
    const char* micros_z;
    const char* seconds_z;
  };
  const std::int64_t base = kNewYear8 * 1'000'000'000;
  // The fixed-width forms cut the digits they cannot hold and never carry: 999'999'999 ns past the
  // second stays in that second as ".999" and ".999999". Cutting goes towards the past before 1970
  // too, so -1 ns is 23:59:59 of the day before and not 00:00:00.
  const std::vector<Case> cases = {
      {base, "2025-01-01T08:00:00+00:00", "2025-01-01T08:00:00.000Z", "2025-01-01T08:00:00.000000Z",
       "2025-01-01T08:00:00Z"},
      {base + 120'000'000, "2025-01-01T08:00:00.120+00:00", "2025-01-01T08:00:00.120Z",
       "2025-01-01T08:00:00.120000Z", "2025-01-01T08:00:00Z"},
      {base + 1'000, "2025-01-01T08:00:00.000001+00:00", "2025-01-01T08:00:00.000Z",
       "2025-01-01T08:00:00.000001Z", "2025-01-01T08:00:00Z"},
      {base + 999'999'999, "2025-01-01T08:00:00.999999999+00:00", "2025-01-01T08:00:00.999Z",
       "2025-01-01T08:00:00.999999Z", "2025-01-01T08:00:00Z"},
      {-1, "1969-12-31T23:59:59.999999999+00:00", "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999999Z",
       "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    const Instant t = at_ns(c.unix_ns);
    EXPECT_EQ(to_rfc3339(t), c.canonical);
    EXPECT_EQ(to_rfc3339_millis_z(t), c.millis_z);
    EXPECT_EQ(to_rfc3339_micros_z(t), c.micros_z);
    EXPECT_EQ(to_rfc3339_seconds_z(t), c.seconds_z);
    // Only the canonical text is read back to the same instant, since the other three may have
    // lost digits.
    EXPECT_EQ(parse_rfc3339(c.canonical), t) << c.canonical;
  }
}

TEST(Rfc3339Format, CanonicalTextsSortLikeTheirInstants) {
  // Instants chosen so that a mixed number of fraction digits would sort
  // wrongly if written naively ("…:00+00:00" vs "…:00.5+00:00").
  const std::int64_t base = kNewYear8 * 1'000'000'000;
  // Text order works because '+' (0x2B) sorts below both '.' (0x2E) and the digits:
  // "08:00:00+00:00" comes before "08:00:00.000001+00:00". A closing 'Z' (0x5A) in place of the
  // offset would sort after the '.' and break this.
  const std::vector<Instant> ordered = {at_ns(base - 1), at_ns(base), at_ns(base + 1'000),
                                        at_ns(base + 120'000'000), at_ns(base + 500'000'000),
                                        at_ns(base + 1'000'000'000)};
  // Comparing neighbours is enough, as the order of strings is transitive.
  for (std::size_t i = 1; i < ordered.size(); ++i) {
    EXPECT_LT(to_rfc3339(ordered[i - 1]), to_rfc3339(ordered[i]))
        << to_rfc3339(ordered[i - 1]) << " vs " << to_rfc3339(ordered[i]);
  }
}

TEST(Rfc3339Format, WithOffsetWritesTheWallTimeThere) {
  const Instant t = from_unix_seconds(kNewYear8);
  EXPECT_EQ(format_rfc3339(t, -5h, Fraction::None), "2025-01-01T03:00:00-05:00");
  EXPECT_EQ(format_rfc3339(t, 5h + 30min, Fraction::Millis), "2025-01-01T13:30:00.000+05:30");
  EXPECT_EQ(format_rfc3339(t, 0s, Fraction::Shortest), "2025-01-01T08:00:00+00:00");
  // The minus sign covers hours and minutes alike: 08:00 UTC is written as 04:15 with "-03:45",
  // and must come back as -13'500 s, not as -3 h plus 45 min.
  const auto back = parse_rfc3339_with_offset(format_rfc3339(t, -(3h + 45min), Fraction::Nanos));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->instant, t);
  EXPECT_EQ(back->offset, -(3h + 45min));
}

TEST(Rfc3339Format, InstantsAtTheEndsOfTheSpanDoNotCrash) {
  EXPECT_EQ(to_rfc3339(Instant::min()), "1677-09-21T00:12:43.145224192+00:00");
  EXPECT_EQ(to_rfc3339(Instant::max()), "2262-04-11T23:47:16.854775807+00:00");
  EXPECT_EQ(parse_rfc3339(to_rfc3339(Instant::max())), Instant::max());
  EXPECT_EQ(parse_rfc3339(to_rfc3339(Instant::min())), Instant::min());
  // The wall time 23 hours before the first Instant does not fit in an Instant, so adding the
  // offset to the Instant itself would overflow. Here it is enough that some text comes out;
  // TimeSpanEnds checks the exact way back.
  EXPECT_FALSE(format_rfc3339(Instant::min(), -23h, Fraction::Nanos).empty());
  EXPECT_FALSE(format_rfc3339(Instant::max(), 23h, Fraction::Nanos).empty());
  EXPECT_FALSE(to_http_date(Instant::min()).empty());
  EXPECT_FALSE(parse_rfc3339("2262-04-11T23:47:16.854775808Z").has_value());
}

// Every step from an instant to its text and back at the two ends of the
// span and next to them: the written text, the whole seconds and the way
// back; a text one nanosecond outside is refused. (Run under the
// undefined-behaviour checks, an overflow in any step is a report.)
TEST(TimeSpanEnds, ConvertExactlyAtAndNextToEachEnd) {
  struct Case {
    Instant at;
    const char* text;
    // Rounded down, not towards zero: Instant::min() is -9'223'372'036.854775808 s and gives
    // -9'223'372'037, while Instant::max() gives 9'223'372'036.
    std::int64_t seconds;
    const char* http;
  };
  const std::vector<Case> cases = {
      {Instant::min(), "1677-09-21T00:12:43.145224192+00:00", -9'223'372'037, "Tue, 21 Sep 1677 00:12:43 GMT"},
      {Instant::min() + 1ns, "1677-09-21T00:12:43.145224193+00:00", -9'223'372'037, "Tue, 21 Sep 1677 00:12:43 GMT"},
      {at_ns(-1), "1969-12-31T23:59:59.999999999+00:00", -1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {at_ns(0), "1970-01-01T00:00:00+00:00", 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {Instant::max() - 1ns, "2262-04-11T23:47:16.854775806+00:00", 9'223'372'036, "Fri, 11 Apr 2262 23:47:16 GMT"},
      {Instant::max(), "2262-04-11T23:47:16.854775807+00:00", 9'223'372'036, "Fri, 11 Apr 2262 23:47:16 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_rfc3339(c.at), c.text);
    EXPECT_EQ(unix_seconds(c.at), c.seconds);
    EXPECT_EQ(to_http_date(c.at), c.http);
    EXPECT_EQ(parse_rfc3339(c.text), c.at);
    EXPECT_EQ(parse_rfc3339_relaxed(std::string(c.text) + " "), c.at);
    // Near an end the written wall time lies outside the span although the instant is inside:
    // Instant::min() at -23:59 reads 1677-09-20T00:13:43. The parser therefore has to judge the
    // range after applying the offset, not before.
    EXPECT_EQ(parse_rfc3339(format_rfc3339(c.at, -(23h + 59min), Fraction::Nanos)), c.at);
    EXPECT_EQ(parse_rfc3339(format_rfc3339(c.at, 23h + 59min, Fraction::Nanos)), c.at);
  }
  // The first and third texts miss the span by a single nanosecond. The years 0001 and 9999 are so
  // far out that their seconds multiplied by 1'000'000'000 overflow 64 bits, so the range has to
  // be checked before that product is relied on.
  for (const char* outside : {"1677-09-21T00:12:43.145224191Z", "1677-09-20T23:59:59Z", "2262-04-11T23:47:16.854775808Z",
                              "2262-04-12T00:00:00+00:00", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(outside);
    EXPECT_FALSE(parse_rfc3339(outside).has_value());
  }
  // Both weekdays are the right ones for their dates, so it is the span and not the weekday check
  // that refuses these.
  EXPECT_FALSE(parse_rfc2822("Mon, 20 Sep 1677 23:59:59 GMT").has_value());
  EXPECT_FALSE(parse_rfc2822("Sat, 12 Apr 2262 00:00:00 GMT").has_value());
}

TEST(TimeSpanEnds, ShiftedSaturatesAtEachEnd) {
  struct Case {
    Instant at;
    std::chrono::milliseconds by;
    Instant expected;
  };
  // An ordinary shift is exact: 5 ns plus 2 ms is 2'000'005 ns. The last two shifts overflow as
  // soon as the milliseconds are turned into nanoseconds, even from the epoch, so clamping the sum
  // alone would come too late.
  const std::vector<Case> cases = {
      {at_ns(5), 2ms, at_ns(2'000'005)},
      {at_ns(5), -2ms, at_ns(-1'999'995)},
      {Instant::min(), -1ms, Instant::min()},
      {Instant::min(), 1ms, Instant::min() + 1ms},
      {Instant::max(), 1ms, Instant::max()},
      {Instant::max(), -1ms, Instant::max() - 1ms},
      {at_ns(0), std::chrono::milliseconds(INT64_MAX), Instant::max()},
      {at_ns(0), std::chrono::milliseconds(INT64_MIN), Instant::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_rfc3339(c.at) + " by " + std::to_string(c.by.count()) + " ms");
    EXPECT_EQ(shifted(c.at, c.by), c.expected);
  }
}

TEST(TimeSpanEnds, AUtcDayAndTimeSaturateOutsideTheSpan) {
  using namespace std::chrono;
  struct Case {
    year_month_day date;
    // Counted from midnight UTC of the date.
    nanoseconds time_of_day;
    Instant expected;
  };
  // Midnight of 1677-09-21 is itself before the first Instant, though later times of that day are
  // inside the span. Turning the day into nanoseconds first and then adding the time would
  // overflow on a case whose result is valid. One nanosecond less than the first Instant gives
  // Instant::min() and does not wrap round to the far end.
  const std::vector<Case> cases = {
      {2025y / January / 1, 8h, from_unix_seconds(kNewYear8)},
      {1969y / December / 31, 23h + 59min + 59s + 999'999'999ns, at_ns(-1)},
      {1677y / September / 21, 12min + 43s + 145'224'192ns, Instant::min()},
      {1677y / September / 21, 12min + 43s + 145'224'191ns, Instant::min()},
      {1677y / September / 20, 3h, Instant::min()},
      {0y / January / 1, 0h, Instant::min()},
      {2262y / April / 11, 23h + 47min + 16s + 854'775'807ns, Instant::max()},
      {2262y / April / 12, 12h, Instant::max()},
      {9999y / December / 31, 23h, Instant::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(sys_days{c.date}.time_since_epoch().count()));
    EXPECT_EQ(utc_instant_of(sys_days{c.date}, c.time_of_day), c.expected);
  }
  // And back: the date and time of day of either end.
  const UtcDayTime first = utc_day_time(Instant::min());
  EXPECT_EQ(year_month_day{first.date}, 1677y / September / 21);
  EXPECT_EQ(first.time_of_day, 12min + 43s + 145'224'192ns);
  const UtcDayTime last = utc_day_time(Instant::max());
  EXPECT_EQ(year_month_day{last.date}, 2262y / April / 11);
  EXPECT_EQ(last.time_of_day, 23h + 47min + 16s + 854'775'807ns);
  // The day is rounded down, so the time of day stays non-negative: -1 ns is the last nanosecond
  // of December 31, not -1 ns into January 1.
  const UtcDayTime before = utc_day_time(at_ns(-1));
  EXPECT_EQ(year_month_day{before.date}, 1969y / December / 31);
  EXPECT_EQ(before.time_of_day, 23h + 59min + 59s + 999'999'999ns);
}

TEST(UnixCounts, RoundTowardsThePastAndSaturate) {
  EXPECT_EQ(unix_seconds(at_ns(1'500'000'000)), 1);
  // Division towards zero would give 0 here and put a time before 1970 into the first second after
  // it.
  EXPECT_EQ(unix_seconds(at_ns(-1)), -1);
  EXPECT_EQ(unix_millis(at_ns(-1)), -1);
  EXPECT_EQ(unix_millis(at_ns(1'999'999)), 1);
  EXPECT_EQ(from_unix_millis(1'735'718'400'120), at_ns(1'735'718'400'120'000'000));
  EXPECT_EQ(from_unix_seconds(kNewYear8), at_ns(kNewYear8 * 1'000'000'000));
  // The largest and smallest counts cannot be multiplied up to nanoseconds in 64 bits, so they
  // clamp to the end on their own side.
  EXPECT_EQ(from_unix_seconds(INT64_MAX), Instant::max());
  EXPECT_EQ(from_unix_seconds(INT64_MIN), Instant::min());
  EXPECT_EQ(from_unix_millis(INT64_MAX), Instant::max());
  EXPECT_EQ(from_unix_millis(INT64_MIN), Instant::min());
}

TEST(UnixCounts, MillisBetweenTruncatesEachSide) {
  EXPECT_EQ(millis_between(at_ns(999'900'000), at_ns(100'000)), 999);
  // Each side is cut to whole milliseconds before subtracting: 1000 - 999 is 1, though the two
  // instants are only 1 ns apart. Cutting the difference instead would give 0.
  EXPECT_EQ(millis_between(at_ns(1'000'000'000), at_ns(999'999'999)), 1);
  // The second argument is taken from the first, so an earlier first argument gives a negative
  // count.
  EXPECT_EQ(millis_between(at_ns(0), at_ns(2'500'000'000)), -2500);
}

TEST(Rfc2822Parse, ReadsHttpDatesAndNumericZones) {
  const Instant expected = parse_rfc3339("2026-12-15T03:26:14Z").value();
  struct Case {
    const char* text;
    Instant at;
  };
  // The weekday may be left out, but when present it belongs to the local date: Monday 14 December
  // 22:26:14 at -0500 is already Tuesday in UTC. EST reads as -0500 and EDT as -0400, the
  // two-digit year 26 as 2026, and missing seconds as 0, hence the 14 s less.
  const std::vector<Case> cases = {
      {"Tue, 15 Dec 2026 03:26:14 GMT", expected},
      {"tue, 15 dec 2026 03:26:14 gmt", expected},
      {"15 Dec 2026 03:26:14 +0000", expected},
      {"Mon, 14 Dec 2026 22:26:14 -0500", expected},
      {"Mon, 14 Dec 2026 22:26:14 EST", expected},
      {"Mon, 14 Dec 2026 23:26:14 EDT", expected},
      {"Tue, 15 Dec 2026 08:56:14 +0530", expected},
      {"Tue,15 Dec 2026 03:26:14 UT", expected},
      {"  Tue,  15  Dec  2026  03:26:14  UTC  ", expected},
      {"Tue, 15 Dec 26 03:26:14 GMT", expected},
      {"Tue, 15 Dec 2026 03:26 GMT", expected - 14s},
      {"Fri, 5 Jun 2026 10:00:00 GMT", parse_rfc3339("2026-06-05T10:00:00Z").value()},
      {"Thu, 01 Jan 1970 00:00:00 GMT", from_unix_seconds(0)},
  };
  for (const Case& c : cases) {
    const auto p = parse_rfc2822(c.text);
    ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error();
    EXPECT_EQ(*p, c.at) << c.text;
  }
}

TEST(Rfc2822Parse, RefusesGarbage) {
  for (const char* text : {"", "garbage", "Wed, 15 Dec 2026 03:26:14 GMT",  // wrong weekday
                           "Tue 15 Dec 2026 03:26:14 GMT", "Tue, 15 Dez 2026 03:26:14 GMT",
                           "Tue, 31 Nov 2026 03:26:14 GMT", "Tue, 15 Dec 2026 24:00:00 GMT",
                           "Tue, 15 Dec 2026 03:26:14", "Tue, 15 Dec 2026 03:26:14 XYZ",
                           "Tue, 15 Dec 2026 03:26:14 +05", "Tue, 15 Dec 2026 03:26:14 + 0500",
                           "Tue, 15 Dec 2026 03:26:14 +2400", "Tue, 15 Dec 2026 03:26:14 GMT x",
                           "Tue, 15 Dec 2026 03:26:14GMT", "Tue, 15Dec 2026 03:26:14 GMT",
                           "Tue, 115 Dec 2026 03:26:14 GMT", "Tue, 15 Dec 2026 3:26:14 GMT",
                           "Tue, 15 Dec 2026 03 :26:14 GMT", "2026-12-15T03:26:14Z",
                           "Tue, 15 Dec 2026 03:26:14 GMT\xc3\xa9", "Tue, 15 Dec 20266 03:26:14 GMT"}) {
    const auto p = parse_rfc2822(text);
    EXPECT_FALSE(p.has_value()) << text;
    // EXPECT_FALSE lets the test go on after a failure, so the error is read only when there is
    // one.
    if (!p) {
      EXPECT_FALSE(p.error().empty());
    }
  }
}

TEST(HttpDate, WritesImfFixdate) {
  EXPECT_EQ(to_http_date(parse_rfc3339("2026-12-15T03:26:14.999Z").value()), "Tue, 15 Dec 2026 03:26:14 GMT");
  EXPECT_EQ(to_http_date(from_unix_seconds(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(to_http_date(parse_rfc3339("2024-02-29T23:59:59Z").value()), "Thu, 29 Feb 2024 23:59:59 GMT");
  // Whole seconds on purpose: an HTTP date has no fraction, so another instant would not come back
  // equal.
  const Instant t = parse_rfc3339("2025-07-06T01:02:03Z").value();
  EXPECT_EQ(parse_rfc2822(to_http_date(t)), t);
}

TEST(Clock, NowFollowsTheInstalledClockAndRestores) {
  const Instant start = parse_rfc3339("2025-01-01T08:00:00Z").value();
  {
    // Replaces the clock behind now() until the end of this block; the checks after it rely on the
    // system clock being back.
    test::ScopedClock clock(start);
    EXPECT_EQ(now(), start);
    clock.advance(1500ms);
    EXPECT_EQ(now(), start + 1500ms);
    clock.set(start - 24h);
    EXPECT_EQ(now(), start - 24h);
  }
  const Instant real = SystemClock{}.now();
  // real is read first, so the difference is normally zero or just below. Had the test clock
  // stayed installed, now() would still be in 2024 and the difference far more than a minute.
  EXPECT_LE(real - now(), 1min);
  EXPECT_GT(now(), start);
}

TEST(Clock, ReadersOnOtherThreadsSeeAClockWhileItIsReplaced) {
  const Instant start = parse_rfc3339("2025-01-01T08:00:00Z").value();
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // One reading per round, kept in t, so that all the comparisons below judge the same value.
      const Instant t = now();
      // Either a test clock (exactly start or start+1h) or the system clock.
      if (t != start && t != start + 1h && t < start + 24h) odd.fetch_add(1);
    }
  });
  // Each round installs a clock and removes it again at once, so the reader meets both test
  // clocks, the system clock and the changes between them.
  for (int i = 0; i < 200; ++i) {
    test::ScopedClock clock(i % 2 == 0 ? start : start + 1h);
  }
  // The reader loops until it sees this flag, so join() would never return if it came first.
  stop.store(true);
  reader.join();
  EXPECT_EQ(odd.load(), 0);
}

}  // namespace
}  // namespace belmo::util
