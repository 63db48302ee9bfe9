#include "live/day_window.hpp"

#include "modules/history/repository.hpp"
#include "util/business_day.hpp"

#include <chrono>

namespace belmo::live {

std::expected<std::pair<util::Instant, util::Instant>, http::CommandError> business_day_window(std::string_view day) {
  const auto date = util::parse_day(day);
  if (!date) {
    // Only for its red line: the text is no day, so it fails the same way.
    (void)util::business_day_bounds(day);
    return std::unexpected(http::CommandError::unknown());
  }
  const util::Instant start = history::business_day_start(*date);
  return std::pair{start, start + std::chrono::seconds(86'400)};
}

}  // namespace belmo::live
