// The closing-configuration check: once per run, after a signed-in user is
// handed over, asks the backend for the business's closing configuration
// (GET "sales/closing-config": its time zone and day cut-off) and says on the
// console whether the business cuts its day at this till's 03:00. It stores
// and changes nothing: the business day stays the local 03:00 one.
//
// `check_closing_config` blocks on the request; the hand-over starts it as a
// task of its own. Any number may be started at once: one runs, the others
// end at once, and after one successful read none runs again in this process.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace belmo::history {

// The hour this till's business day starts at.
inline constexpr std::uint32_t kLocalCutoffHour = 3;

void check_closing_config();

// check_closing_config on a blocking thread of the pool; returns at once.
void spawn_check_closing_config();

// The hour of a "dayCutoff" text: its part before the first ':' (or the whole
// text) as an unsigned decimal with an optional leading '+', below 24.
std::optional<std::uint32_t> parse_hour_prefix(std::string_view text);

namespace testing {
// Forgets that a check ran or runs (between test cases).
void reset_closing_check();
}  // namespace testing

}  // namespace belmo::history
