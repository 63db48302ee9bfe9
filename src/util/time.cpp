/*
 * Converts between Instant, a 64-bit count of nanoseconds since 1970, and Unix counts, RFC 3339
 * text, RFC 2822 dates and HTTP dates. Writers pass an instant through split and civil_of and fill
 * a Buf; readers walk the text with Cursor or Tokens, and both grammars end in assemble, which
 * checks the fields and hands the seconds to make_instant. Division rounds towards the past, so
 * that instants before 1970 still have non-negative clock fields. The parsers answer bad input
 * with a message, while the numeric conversions clamp to the ends of the span.
 */
#include "util/time.hpp"
#include "util/try.hpp"

#include <array>
#include <cstddef>
#include <optional>

#include <fmt/format.h>

namespace belmo::util {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// C++ division truncates towards zero, so the quotient steps down when there is a remainder and
// the signs differ: floor_div(-1, 86,400) is -1, not 0, which puts the last second of 1969 in the
// day before the epoch.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Splits an instant into whole seconds (towards the past) and the
// non-negative nanoseconds within that second.
struct Split {
  std::int64_t seconds;
  std::int64_t nanos;
};

Split split(Instant t) {
  // Truncating division and its remainder, then one second borrowed for a
  // negative remainder: never a product outside the count's range, which
  // floor(ns / 1e9) * 1e9 is for the earliest instants.
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t s = ns / kNanosPerSecond;
  std::int64_t rest = ns % kNanosPerSecond;
  // For -1 ns the division gives 0 with rest -1, which becomes second -1 and 999,999,999 ns.
  if (rest < 0) {
    --s;
    rest += kNanosPerSecond;
  }
  return {s, rest};
}

// seconds * 1e9 + nanos, or nothing when that leaves the Instant span.
std::optional<Instant> make_instant(std::int64_t secs, std::int64_t nanos) {
  // Borrow a second first so that the earliest second of the span, whose
  // whole-second count alone does not fit, still works.
  if (secs < 0 && nanos > 0) {
    // -2 s and 500,000,000 ns become -1 s and -500,000,000 ns, the same -1.5 s. With both parts
    // negative the product is never further from zero than the sum, so it overflows only if the
    // result does too.
    ++secs;
    nanos -= kNanosPerSecond;
  }
  std::int64_t scaled = 0;
  std::int64_t total = 0;
  // The builtins return true when the exact result does not fit, without the undefined behaviour
  // of a signed overflow.
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &scaled) ||
      __builtin_add_overflow(scaled, nanos, &total)) {
    return std::nullopt;
  }
  return Instant{nanoseconds{total}};
}

// ---- small writers ----

// A fixed buffer for the texts written here (at most 35 characters), turned
// into a string once.
class Buf {
 public:
  Buf& operator+=(char c) {
    // A character beyond the capacity is dropped, not written out of bounds.
    if (n_ < d_.size()) d_[n_++] = c;
    return *this;
  }
  Buf& operator+=(std::string_view s) {
    append(s.data(), s.size());
    return *this;
  }
  void append(const char* p, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) *this += p[i];
  }
  std::string str() const { return std::string(d_.data(), n_); }

 private:
  std::array<char, 48> d_{};
  std::size_t n_ = 0;
};

// Writes the last two decimal digits only, so 7 gives 07 but 123 would give 23; callers keep the
// value below 100.
void put2(Buf& out, unsigned v) {
  out += static_cast<char>('0' + (v / 10) % 10);
  out += static_cast<char>('0' + v % 10);
}

void put4(Buf& out, int v) {
  // Years written here always lie in 0..9999; clamp so that nothing can
  // print garbage or index out of range.
  const unsigned u = v < 0 ? 0u : (v > 9999 ? 9999u : static_cast<unsigned>(v));
  put2(out, u / 100);
  put2(out, u % 100);
}

// Cuts the fraction instead of rounding it, so that it can never carry into the second:
// 999,999,999 ns with Millis is .999.
void put_fraction(Buf& out, std::int64_t nanos, Fraction fraction) {
  int digits = 0;
  switch (fraction) {
    case Fraction::None: digits = 0; break;
    case Fraction::Millis: digits = 3; break;
    case Fraction::Micros: digits = 6; break;
    case Fraction::Nanos: digits = 9; break;
    case Fraction::Shortest:
      // Takes the smallest group of three digits that loses nothing: 500,000,000 ns is .500, 1,500
      // ns is .000001500, and zero writes no point at all.
      if (nanos == 0) digits = 0;
      else if (nanos % 1'000'000 == 0) digits = 3;
      else if (nanos % 1'000 == 0) digits = 6;
      else digits = 9;
      break;
  }
  if (digits == 0) return;
  std::array<char, 9> buf{};
  std::int64_t v = nanos;
  // Fills all nine places from the right, leading zeros included, so that keeping the first
  // characters is the cut: 5,000,000 ns is 005000000, and three digits of it are 005.
  for (int i = 8; i >= 0; --i) {
    buf[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out += '.';
  out.append(buf.data(), static_cast<std::size_t>(digits));
}

struct Civil {
  int year;
  unsigned month;
  unsigned day;
  unsigned hour;
  unsigned minute;
  unsigned second;
};

// Turns Unix seconds into UTC date and clock fields. The floored day keeps sod, the second within
// the day, in 0..86,399 before 1970 too: -1 gives day -1 and sod 86,399, which is 1969-12-31
// 23:59:59.
Civil civil_of(std::int64_t secs) {
  const std::int64_t d = floor_div(secs, kSecondsPerDay);
  const std::int64_t sod = secs - d * kSecondsPerDay;
  const std::chrono::year_month_day ymd{sys_days{days{d}}};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()), static_cast<unsigned>(sod / 3600),
          static_cast<unsigned>(sod / 60 % 60), static_cast<unsigned>(sod % 60)};
}

void put_date_time(Buf& out, const Civil& c) {
  put4(out, c.year);
  out += '-';
  put2(out, c.month);
  out += '-';
  put2(out, c.day);
  out += 'T';
  put2(out, c.hour);
  out += ':';
  put2(out, c.minute);
  out += ':';
  put2(out, c.second);
}

// The fields are UTC either way; z only chooses how the suffix is spelt.
std::string format_utc(Instant t, Fraction fraction, bool z) {
  const Split s = split(t);
  Buf out;
  put_date_time(out, civil_of(s.seconds));
  put_fraction(out, s.nanos, fraction);
  out += z ? "Z" : "+00:00";
  return out.str();
}

// ---- RFC 3339 reading ----

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  std::size_t pos() const { return pos_; }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void skip() { ++pos_; }
  std::string_view rest() const { return text_.substr(pos_); }

  // Exactly `n` digits, or nothing (the cursor is then left where it was).
  std::optional<unsigned> digits(std::size_t n) {
    // The subtraction cannot wrap: pos_ never passes the end, because take and the callers of skip
    // first make sure that a character is there. Keep that when adding a call to skip.
    if (text_.size() - pos_ < n) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += n;
    return v;
  }

  bool take(char c) {
    // peek answers NUL at the end, and a text may hold a real NUL, so at_end has to be asked as
    // well.
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Positions count from 1. Since digits does not move the cursor when it fails, a bad month in
// 2024-1x-01 is reported at position 6, where the field starts.
std::string at(const Cursor& c, std::string_view what) {
  if (c.at_end()) return fmt::format("premature end of text, expected {}", what);
  return fmt::format("expected {} at position {}", what, c.pos() + 1);
}

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The instant of a validated civil date and time at `offset_s` seconds east
// of UTC. Second 60 is the leap second described in the header.
std::expected<Instant, std::string> assemble(int year, unsigned month, unsigned day, unsigned hour,
                                             unsigned minute, unsigned second, std::int64_t nanos,
                                             std::int64_t offset_s) {
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{month},
                                        std::chrono::day{day}};
  // Covers the length of the month and leap years, so 2023-02-29 stops here. The conversion to
  // sys_days below gives the written date only for a valid one.
  if (!ymd.ok()) {
    return std::unexpected(fmt::format("no such date {:04}-{:02}-{:02}", year, month, day));
  }
  if (hour > 23) return std::unexpected(fmt::format("hour {:02} out of range", hour));
  if (minute > 59) return std::unexpected(fmt::format("minute {:02} out of range", minute));
  if (second > 60) return std::unexpected(fmt::format("second {:02} out of range", second));
  const bool leap = second == 60;
  const std::int64_t local_day = sys_days{ymd}.time_since_epoch().count();
  // Unix time has no number for second 60, so a leap second is counted as second 59 and told apart
  // by its nanoseconds below.
  const std::int64_t sod = std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + (leap ? 59 : second);
  // An offset east of UTC is ahead of it and is subtracted: 2024-01-01T01:00:00+02:00 has sod
  // 3,600, less 7,200 is -3,600, so the instant is 23:00 UTC on the day before.
  const std::int64_t utc = local_day * kSecondsPerDay + sod - offset_s;
  if (leap) {
    // Tested after the offset is removed, because a leap second ends a UTC day, not a local one.
    // 2017-01-01T00:59:60+01:00 passes: 3,599 less 3,600 is -1, second 86,399 of the previous UTC
    // day. Whether that day really had a leap second is not checked.
    if (utc - floor_div(utc, kSecondsPerDay) * kSecondsPerDay != kSecondsPerDay - 1) {
      return std::unexpected(std::string("a leap second is only valid at 23:59:60 UTC"));
    }
    // Replaces any written fraction by the last nanosecond of second 59, so the instant stays
    // before midnight and no 23:59:59 time of that day sorts after it.
    nanos = kNanosPerSecond - 1;
  }
  // A year such as 1600 is a valid date and fails only here, where the nanoseconds no longer fit
  // 64 bits.
  if (auto t = make_instant(utc, nanos)) return *t;
  return std::unexpected(std::string("time outside the years 1677 to 2262"));
}

// Reads the fields from left to right and stops at the first that does not fit, naming what was
// expected. Small t and z and a space between date and time are taken in both modes; relaxed adds
// UTC as a suffix and blanks at the end. Digits are checked here, the ranges of date and time in
// assemble.
std::expected<ParsedRfc3339, std::string> parse_rfc3339_impl(std::string_view text, bool relaxed) {
  if (text.empty()) return std::unexpected(std::string("empty text"));
  if (!is_ascii(text)) return std::unexpected(std::string("text is not plain ASCII"));
  Cursor c(text);
  const auto year = c.digits(4);
  if (!year) return std::unexpected(at(c, "a four-digit year"));
  if (!c.take('-')) return std::unexpected(at(c, "'-'"));
  const auto month = c.digits(2);
  if (!month) return std::unexpected(at(c, "a two-digit month"));
  if (!c.take('-')) return std::unexpected(at(c, "'-'"));
  const auto day = c.digits(2);
  if (!day) return std::unexpected(at(c, "a two-digit day"));
  if (!(c.take('T') || c.take('t') || c.take(' '))) {
    return std::unexpected(at(c, "'T' between date and time"));
  }
  const auto hour = c.digits(2);
  if (!hour) return std::unexpected(at(c, "a two-digit hour"));
  if (!c.take(':')) return std::unexpected(at(c, "':'"));
  const auto minute = c.digits(2);
  if (!minute) return std::unexpected(at(c, "two-digit minutes"));
  if (!c.take(':')) return std::unexpected(at(c, "':'"));
  const auto second = c.digits(2);
  if (!second) return std::unexpected(at(c, "two-digit seconds"));

  std::int64_t nanos = 0;
  if (c.take('.')) {
    int count = 0;
    while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
      // Digits after the ninth are consumed but dropped, without rounding, which also keeps nanos
      // below one second.
      if (count < 9) nanos = nanos * 10 + (c.peek() - '0');
      ++count;
      c.skip();
    }
    if (count == 0) return std::unexpected(at(c, "a digit after '.'"));
    // Scales a short fraction up to nanoseconds: .5 gives 5 with count 1, and eight rounds make it
    // 500,000,000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  std::int64_t offset_s = 0;
  if (c.take('Z') || c.take('z')) {
    offset_s = 0;
  } else if (c.peek() == '+' || c.peek() == '-') {
    const bool negative = c.peek() == '-';
    c.skip();
    const auto oh = c.digits(2);
    if (!oh) return std::unexpected(at(c, "two-digit offset hours"));
    if (!c.take(':')) return std::unexpected(at(c, "':' in the offset"));
    const auto om = c.digits(2);
    if (!om) return std::unexpected(at(c, "two-digit offset minutes"));
    // Two digits can say up to 99, and assemble sees only the sum in seconds, so the parts of the
    // offset must be checked here.
    if (*oh > 23 || *om > 59) {
      return std::unexpected(fmt::format("offset {}{:02}:{:02} out of range", negative ? '-' : '+', *oh, *om));
    }
    // The sign covers the minutes as well: -03:30 is -(10,800 + 1,800), or -12,600 s.
    offset_s = (std::int64_t{*oh} * 3600 + std::int64_t{*om} * 60) * (negative ? -1 : 1);
  } else if (relaxed && c.rest().size() >= 3 && (c.rest()[0] | 0x20) == 'u' &&
             (c.rest()[1] | 0x20) == 't' && (c.rest()[2] | 0x20) == 'c') {
    // Setting bit 0x20 turns an ASCII capital into its small letter, so the condition above takes
    // UTC in any mix of cases. The offset stays 0.
    c.skip();
    c.skip();
    c.skip();
  } else {
    return std::unexpected(at(c, "'Z' or an offset"));
  }
  if (relaxed) {
    while (c.peek() == ' ' || c.peek() == '\t') c.skip();
  }
  if (!c.at_end()) return std::unexpected(fmt::format("trailing characters at position {}", c.pos() + 1));

  auto t = TRY(assemble(static_cast<int>(*year), *month, *day, *hour, *minute, *second, nanos, offset_s));
  // The instant no longer tells which offset the text was written with, so the offset is returned
  // beside it.
  return ParsedRfc3339{t, seconds{offset_s}};
}

// ---- RFC 2822 ----

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
// The spelling for output; parsed names are lowered and compared with kMonths instead.
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Indexed by std::chrono::weekday::c_encoding(): Sunday first.
constexpr std::array<std::string_view, 7> kDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
// Must keep the order of kDays, as parse_rfc2822 uses a position found there as the index here.
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
// Tests ASCII ranges only, so the result does not depend on the process locale. is_alpha and
// is_digit are also the predicates handed to Tokens.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// Splits off the next run of letters or of digits, after any blanks.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}

  void blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  }
  // At least one blank comes next (the separator between fields).
  bool blank_next() const { return pos_ < text_.size() && is_blank(text_[pos_]); }
  // Returns a view into the caller's text, empty when the next character does not match. That is
  // no error here, so callers check the size.
  std::string_view run(bool (*pred)(char)) {
    blanks();
    return adjacent_run(pred);
  }
  // Skips no blanks, for parts that must touch: in "10: 30" the minutes come back empty and the
  // date is refused.
  std::string_view adjacent_run(bool (*pred)(char)) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && pred(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  bool take(char c) {
    blanks();
    return take_here(c);
  }
  bool take_here(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Moves past blanks, as run, take and at_end do. A blank_next test therefore has to come before
  // any of them, or the separator it looks for is already gone.
  char peek() {
    blanks();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  bool at_end() {
    blanks();
    return pos_ >= text_.size();
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<unsigned> number(std::string_view digits) {
  // Nine digits always fit an unsigned, ten may not. The characters are not checked, so the caller
  // must pass digits only.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  unsigned v = 0;
  for (const char ch : digits) v = v * 10 + static_cast<unsigned>(ch - '0');
  return v;
}

// Gives the zone in seconds east of UTC, so est is -18,000, whatever the case of the letters. An
// unlisted name gives nothing, and the date is then refused, not read as UTC.
std::optional<std::int64_t> named_zone(std::string_view name) {
  struct Zone {
    std::string_view name;
    int hours;
  };
  static constexpr std::array<Zone, 11> kZones = {{{"gmt", 0}, {"ut", 0}, {"utc", 0},
                                                   {"est", -5}, {"edt", -4}, {"cst", -6},
                                                   {"cdt", -5}, {"mst", -7}, {"mdt", -6},
                                                   {"pst", -8}, {"pdt", -7}}};
  const std::string l = lower(name);
  for (const Zone& z : kZones) {
    if (z.name == l) return std::int64_t{z.hours} * 3600;
  }
  return std::nullopt;
}

std::string unexpected_text(std::string_view what) {
  return fmt::format("not an RFC 2822 date: expected {}", what);
}

}  // namespace

// Rounds towards the past: half a second before the epoch is -1, not 0.
std::int64_t unix_seconds(Instant t) { return split(t).seconds; }

std::int64_t unix_millis(Instant t) {
  // Floors like unix_seconds, so one nanosecond before the epoch is millisecond -1.
  return floor_div(t.time_since_epoch().count(), 1'000'000);
}

// The span reaches about 292 years to either side of 1970; a count beyond it gives the nearer end,
// so a caller cannot tell a clamped value from a real one.
Instant from_unix_seconds(std::int64_t s) {
  if (auto t = make_instant(s, 0)) return *t;
  return s < 0 ? Instant::min() : Instant::max();
}

Instant from_unix_millis(std::int64_t ms) {
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(ms, std::int64_t{1'000'000}, &ns)) {
    return ms < 0 ? Instant::min() : Instant::max();
  }
  return Instant{nanoseconds{ns}};
}

// The time of day is never negative: one nanosecond before the epoch gives 1969-12-31 and
// 23:59:59.999999999.
UtcDayTime utc_day_time(Instant t) {
  const Split s = split(t);
  const std::int64_t d = floor_div(s.seconds, kSecondsPerDay);
  return {sys_days{days{d}}, seconds{s.seconds - d * kSecondsPerDay} + nanoseconds{s.nanos}};
}

// The inverse of utc_day_time. A time of day that is negative or longer than a day moves into a
// neighbouring date: 1970-01-02 with -1 s is second 86,400 - 1, the last of 1970-01-01.
Instant utc_instant_of(sys_days date, nanoseconds time_of_day) {
  // Days of a year_month_day times 86,400 s, and a time of day within a few
  // days, fit a 64-bit count of seconds; only the nanoseconds can overflow.
  const std::int64_t day_seconds = std::int64_t{date.time_since_epoch().count()} * kSecondsPerDay;
  const std::int64_t count = time_of_day.count();
  std::int64_t whole = count / kNanosPerSecond;
  std::int64_t rest = count % kNanosPerSecond;
  if (rest < 0) {
    --whole;
    rest += kNanosPerSecond;
  }
  if (auto t = make_instant(day_seconds + whole, rest)) return *t;
  // The time of day fits the span by itself, so only the date can push the sum out, and its sign
  // tells at which end.
  return day_seconds < 0 ? Instant::min() : Instant::max();
}

Instant shifted(Instant t, std::chrono::milliseconds by) {
  std::int64_t ns = 0;
  std::int64_t total = 0;
  // Two steps can overflow, the scaling to nanoseconds and the sum. A shift too long for the first
  // clamps by its sign alone, wherever t lies.
  if (__builtin_mul_overflow(std::int64_t{by.count()}, std::int64_t{1'000'000}, &ns) ||
      __builtin_add_overflow(t.time_since_epoch().count(), ns, &total)) {
    return by.count() < 0 ? Instant::min() : Instant::max();
  }
  return Instant{nanoseconds{total}};
}

// Floors each side before subtracting, so the result counts millisecond boundaries crossed: 0.9 ms
// and 1.1 ms are 1 apart, 1.1 ms and 1.9 ms are 0. The counts stay below 10^13, so the difference
// cannot overflow.
std::int64_t millis_between(Instant later, Instant earlier) {
  return unix_millis(later) - unix_millis(earlier);
}

std::expected<Instant, std::string> parse_rfc3339(std::string_view text) {
  auto p = TRY(parse_rfc3339_impl(text, false));
  return p.instant;
}

std::expected<ParsedRfc3339, std::string> parse_rfc3339_with_offset(std::string_view text) {
  return parse_rfc3339_impl(text, false);
}

std::expected<Instant, std::string> parse_rfc3339_relaxed(std::string_view text) {
  auto p = TRY(parse_rfc3339_impl(text, true));
  return p.instant;
}

std::string to_rfc3339(Instant t) { return format_utc(t, Fraction::Shortest, false); }
std::string to_rfc3339_millis_z(Instant t) { return format_utc(t, Fraction::Millis, true); }
std::string to_rfc3339_micros_z(Instant t) { return format_utc(t, Fraction::Micros, true); }
std::string to_rfc3339_seconds_z(Instant t) { return format_utc(t, Fraction::None, true); }

// Gives equal instants equal text: 2024-05-01T10:00:00+02:00 becomes 2024-05-01T08:00:00+00:00.
// Byte order is time order as well, even with fractions of different length, because '+' sorts
// before '.' and before the digits. Text that does not parse comes back unchanged, without that
// promise.
std::string comparable_rfc3339(std::string_view text) {
  if (auto parsed = parse_rfc3339(text)) return to_rfc3339(*parsed);
  return std::string(text);
}

std::string format_rfc3339(Instant t, std::chrono::seconds offset, Fraction fraction) {
  // Offsets are whole minutes within a day either way; anything else would
  // not be writable as ±HH:MM.
  std::int64_t off_min = offset.count() / 60;
  // The division has already dropped odd seconds; the clamp keeps the hours at two digits and
  // below 24.
  if (off_min > 23 * 60 + 59) off_min = 23 * 60 + 59;
  if (off_min < -(23 * 60 + 59)) off_min = -(23 * 60 + 59);
  const Split s = split(t);
  Buf out;
  // Shifts the clock by the very minutes printed below, not by the given offset, so that date,
  // time and suffix still name the same second when the offset was cut or clamped.
  put_date_time(out, civil_of(s.seconds + off_min * 60));
  put_fraction(out, s.nanos, fraction);
  out += off_min < 0 ? '-' : '+';
  // The sign is written already and must come off before the conversion to unsigned: -210 minutes
  // leaves 210, written as 03 and 30.
  const auto a = static_cast<unsigned>(off_min < 0 ? -off_min : off_min);
  put2(out, a / 60);
  out += ':';
  put2(out, a % 60);
  return out.str();
}

// Reads an optional day name with its comma, then day, month name, year, time and zone. Blanks may
// repeat between fields, but the blank_next tests demand at least one. The numbers are checked for
// length here and for range in assemble, so hour 24 fails only there.
std::expected<Instant, std::string> parse_rfc2822(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty text"));
  if (!is_ascii(text)) return std::unexpected(std::string("text is not plain ASCII"));
  Tokens tok(text);

  std::optional<unsigned> weekday;
  if (is_alpha(tok.peek())) {
    const std::string name = lower(tok.run(is_alpha));
    for (unsigned i = 0; i < kDays.size(); ++i) {
      if (kDays[i] == name) weekday = i;
    }
    if (!weekday) return std::unexpected(unexpected_text("a day name"));
    if (!tok.take(',')) return std::unexpected(unexpected_text("',' after the day name"));
  }

  const std::string_view day_digits = tok.run(is_digit);
  if (day_digits.empty() || day_digits.size() > 2) return std::unexpected(unexpected_text("a one- or two-digit day"));
  // number cannot come back empty here, as one or two digits were just made sure of; the other
  // dereferences below rest on the same kind of length check.
  const unsigned day = *number(day_digits);

  if (!tok.blank_next()) return std::unexpected(unexpected_text("a blank after the day"));
  const std::string month_name = lower(tok.run(is_alpha));
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == month_name) month = i + 1;
  }
  if (month == 0) return std::unexpected(unexpected_text("a month name"));

  if (!tok.blank_next()) return std::unexpected(unexpected_text("a blank after the month"));
  const std::string_view year_digits = tok.run(is_digit);
  if (year_digits.size() < 2 || year_digits.size() > 4) return std::unexpected(unexpected_text("a year"));
  int year = static_cast<int>(*number(year_digits));
  // Short years as RFC 2822 reads them: 49 is 2049, 50 is 1950, and three digits count from 1900,
  // so 124 is 2024.
  if (year_digits.size() == 2) year += year < 50 ? 2000 : 1900;
  else if (year_digits.size() == 3) year += 1900;

  if (!tok.blank_next()) return std::unexpected(unexpected_text("a blank after the year"));
  const std::string_view hh = tok.run(is_digit);
  if (hh.size() != 2) return std::unexpected(unexpected_text("a two-digit hour"));
  if (!tok.take_here(':')) return std::unexpected(unexpected_text("':' after the hour"));
  const std::string_view mm = tok.adjacent_run(is_digit);
  if (mm.size() != 2) return std::unexpected(unexpected_text("two-digit minutes"));
  // Seconds may be left out and then count as 0.
  unsigned second = 0;
  if (tok.take_here(':')) {
    const std::string_view ss = tok.adjacent_run(is_digit);
    if (ss.size() != 2) return std::unexpected(unexpected_text("two-digit seconds"));
    second = *number(ss);
  }

  if (!tok.blank_next()) return std::unexpected(unexpected_text("a blank before the zone"));
  std::int64_t offset_s = 0;
  const char z = tok.peek();
  if (z == '+' || z == '-') {
    tok.take(z);
    // The digits follow the sign directly.
    const std::string_view zone_digits = tok.adjacent_run(is_digit);
    if (zone_digits.size() != 4) return std::unexpected(unexpected_text("a four-digit zone"));
    const unsigned v = *number(zone_digits);
    if (v / 100 > 23 || v % 100 > 59) return std::unexpected(unexpected_text("a zone within ±23:59"));
    // For -0330 v is 330, which splits into 3 and 30 and gives -12,600 s.
    offset_s = (std::int64_t{v / 100} * 3600 + std::int64_t{v % 100} * 60) * (z == '-' ? -1 : 1);
  } else if (is_alpha(z)) {
    const auto zone = named_zone(tok.run(is_alpha));
    if (!zone) return std::unexpected(unexpected_text("a known zone name"));
    offset_s = *zone;
  } else {
    return std::unexpected(unexpected_text("a zone"));
  }
  if (!tok.at_end()) return std::unexpected(std::string("not an RFC 2822 date: trailing characters"));

  auto t = assemble(year, month, day, *number(hh), *number(mm), second, 0, offset_s);
  if (!t) return std::unexpected("not an RFC 2822 date: " + t.error());
  if (weekday) {
    // The day name belongs to the date as written, so it is compared with that and not with the
    // UTC day, which the offset may have moved.
    const std::chrono::weekday wd{
        sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}}};
    if (wd.c_encoding() != *weekday) {
      return std::unexpected(fmt::format("not an RFC 2822 date: {}-{:02}-{:02} is not a {}", year, month,
                                         day, kDayNames[*weekday]));
    }
  }
  return *t;
}

// Writes the fixed form of HTTP, always in UTC and with English names from the tables above: the
// epoch is "Thu, 01 Jan 1970 00:00:00 GMT". The part below a second is dropped towards the past.
std::string to_http_date(Instant t) {
  const Split s = split(t);
  const Civil c = civil_of(s.seconds);
  const std::chrono::weekday wd{sys_days{days{floor_div(s.seconds, kSecondsPerDay)}}};
  Buf out;
  out += kDayNames[wd.c_encoding()];
  out += ", ";
  put2(out, c.day);
  out += ' ';
  out += kMonthNames[c.month - 1];
  out += ' ';
  put4(out, c.year);
  out += ' ';
  put2(out, c.hour);
  out += ':';
  put2(out, c.minute);
  out += ':';
  put2(out, c.second);
  out += " GMT";
  return out.str();
}

}  // namespace belmo::util
