#include "util/local_zone.hpp"

#include <ctime>
#include <utility>

namespace belmo::util {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The C runtime reads TZ once, the first time it is needed; after that
// localtime_r keeps the zone until the next tzset().
struct TzOnce {
  TzOnce() { tzset(); }
};

}  // namespace

void LocalZone::reload() { tzset(); }

seconds LocalZone::offset_at(Instant t) {
  static const TzOnce once;
  const std::time_t secs = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return seconds{0};
  return seconds{tm.tm_gmtoff};
}

LocalDateTime LocalZone::local_of(Instant t) {
  const seconds offset = offset_at(t);
  // Work in whole seconds plus the remainder so that an instant at either
  // end of the span cannot overflow when the offset is added.
  // The whole seconds are counted apart (towards the past) and never turned
  // back into nanoseconds: those of the earliest instants do not fit.
  const std::int64_t count = t.time_since_epoch().count();
  const std::int64_t within = count % 1'000'000'000;
  const nanoseconds sub{within < 0 ? within + 1'000'000'000 : within};
  const std::chrono::sys_seconds local{seconds{unix_seconds(t)} + offset};
  const auto day = floor<days>(local);
  return {std::chrono::year_month_day{day}, (local - day) + sub, offset};
}

WallTimeInstants LocalZone::resolve(std::chrono::year_month_day date, nanoseconds time_of_day) {
  WallTimeInstants out;
  if (!date.ok() || time_of_day < nanoseconds{0} || time_of_day >= days{1}) return out;
  // Keep every probe inside the span of an Instant.
  if (date.year() < std::chrono::year{1678} || date.year() > std::chrono::year{2261}) return out;
  // The wall time read as if it were UTC; each real instant is that minus
  // the offset in force at the instant. The offsets in force a day either
  // side cover every offset that can apply across one clock change.
  const std::chrono::sys_days day{date};
  const std::chrono::sys_seconds naive = day + floor<seconds>(time_of_day);
  const nanoseconds sub = time_of_day - floor<seconds>(time_of_day);
  const Instant probe{naive.time_since_epoch()};
  const std::array<seconds, 3> candidates = {offset_at(probe - days{1}), offset_at(probe),
                                             offset_at(probe + days{1})};
  for (const seconds offset : candidates) {
    const Instant t = Instant{(naive - offset).time_since_epoch()} + sub;
    if (offset_at(t) != offset) continue;
    bool seen = false;
    for (std::size_t i = 0; i < out.count; ++i) seen = seen || out.at[i] == t;
    if (seen || out.count == out.at.size()) continue;
    out.at[out.count++] = t;
  }
  if (out.count == 2 && out.at[1] < out.at[0]) std::swap(out.at[0], out.at[1]);
  return out;
}

}  // namespace belmo::util
