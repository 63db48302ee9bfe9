// The UTC window [start, end) of a business day named "%Y-%m-%d", as the
// reconciliation and the compaction read a day from both sales tables: from
// the day's start as the history windows it (`history::business_day_start`,
// so a day whose 03:00 the clock skips or repeats still has a window) to
// 86,400 s later. Pure apart from its red line; any thread.
#pragma once

#include "http/command_error.hpp"
#include "util/time.hpp"

#include <expected>
#include <string_view>
#include <utility>

namespace belmo::live {

// A text that is no day prints "Día contable inválido '{}': {}" and gives
// Unknown.
std::expected<std::pair<util::Instant, util::Instant>, http::CommandError> business_day_window(std::string_view day);

}  // namespace belmo::live
