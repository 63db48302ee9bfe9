// Trusted time: the server's clock as every backend reply reports it (its
// Date header), compared with the local clock. The offset is kept in memory
// (util/server_clock_offset.hpp) and, at most once per 600 s of advancing
// server time, in the settings (`last_server_time`, `server_time_offset_ms`).
// A difference of more than five minutes makes the local clock wrong.
//
// Any thread; the two process-wide values each sit behind a short lock (the
// persisted-time lock is held while the settings are written, so two replies
// never persist the same window twice).
#pragma once

#include "runtime/task_local.hpp"
#include "util/time.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace belmo::http {

inline constexpr std::int64_t kClockTolerance = 300000;  // ms

// SERVER_TIME_SAMPLE: carried by the tasks that want the server's times of
// their own replies (the full resync around a download): the latest Date and
// x-read-at times, each optional.
struct ServerTimeSample {
  std::optional<util::Instant> date;
  std::optional<util::Instant> read_at;
};
inline runtime::TaskLocal<ServerTimeSample> kServerTimeSample;

// Records the server time of a Date header text; true when the local clock
// differs from it by more than five minutes. A text that is not an RFC 2822
// date gives false and records nothing.
bool record_server_time(std::string_view date_header);

// `last_server_time` of the settings, when present and readable.
std::optional<util::Instant> stored_last_server_time();

// Whether the local clock may stamp data.
bool clock_trustworthy();

// At a session hand-over: warns and emits "clock-wrong" when the local clock
// is more than five minutes behind the last server time stored.
void check_clock_at_login();

namespace testing {
// Forgets the persisted-time memory (it is filled again from the settings).
void reset_trusted_time();
}  // namespace testing

}  // namespace belmo::http
