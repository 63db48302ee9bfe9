// The back-off of a failing full download, kept in the settings per business.
#include "config/business_settings.hpp"
#include "config/store.hpp"
#include "live_fixture.hpp"

#include <gtest/gtest.h>

namespace belmo::live::test {
namespace {

using std::chrono::seconds;

TEST_F(LiveTest, BootstrapBackOffDoublesFromThirtySecondsUpToHalfAnHour) {
  const std::vector<std::int64_t> waits = {30, 60, 120, 240, 480, 960, 1800, 1800, 1800};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    auto next = config::set_bootstrap_backoff("ventas: Network");
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next - util::now(), seconds(waits[i])) << i + 1;
    const auto stored = config::config_snapshot().bootstrap_backoff;
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->failures, i + 1);
    EXPECT_EQ(stored->next_attempt_at, util::to_rfc3339(*next));
    EXPECT_EQ(config::bootstrap_backoff_until(), next);
  }
  EXPECT_EQ(config::config_snapshot().bootstrap_backoff->next_attempt_at, "2026-06-20T15:30:00+00:00");
  EXPECT_EQ(config::config_snapshot().bootstrap_backoff->last_error, "ventas: Network");

  // Another business starts again at one failure and replaces the record.
  change_settings([](config::Config& c) { c.business_id = "biz-2"; });
  auto other = config::set_bootstrap_backoff("Timeout");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other - util::now(), seconds(30));
  const auto replaced = config::config_snapshot().bootstrap_backoff;
  EXPECT_EQ(replaced->business_id, "biz-2");
  EXPECT_EQ(replaced->failures, 1u);

  // No business: nothing returned, the record as it was.
  change_settings([](config::Config& c) { c.business_id.reset(); });
  EXPECT_EQ(config::set_bootstrap_backoff("x"), std::nullopt);
  EXPECT_EQ(config::config_snapshot().bootstrap_backoff, replaced);
}

}  // namespace
}  // namespace belmo::live::test
