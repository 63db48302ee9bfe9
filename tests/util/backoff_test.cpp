#include "util/backoff.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using belmo::util::backoff_delay;
using belmo::util::BackoffPolicy;
using std::chrono::seconds;

TEST(Backoff, GrowsByTheFactorUpToTheCapWithoutOverflow) {
  constexpr std::int64_t kMaxStep = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMinStep = std::numeric_limits<std::int64_t>::min();
  const BackoffPolicy doubling{seconds(30), seconds(300)};
  const BackoffPolicy tripling{seconds(1), seconds(100), 3};
  // A cap that is not a multiple of the first wait, reached exactly once.
  const BackoffPolicy odd_cap{seconds(60), seconds(3600)};
  // Longest seconds a std::chrono::seconds holds: doubling must stop short.
  const BackoffPolicy huge{seconds(1), seconds(std::numeric_limits<std::int64_t>::max())};
  struct Case {
    const BackoffPolicy& policy;
    std::int64_t step;
    std::int64_t wait;
  };
  const Case cases[] = {
      {doubling, 0, 30},         {doubling, 1, 60},         {doubling, 3, 240},
      {doubling, 4, 300},        {doubling, 63, 300},       {doubling, 64, 300},
      {doubling, kMaxStep, 300}, {doubling, -1, 30},        {doubling, kMinStep, 30},
      {tripling, 2, 9},          {tripling, 4, 81},         {tripling, 5, 100},
      {odd_cap, 5, 1920},        {odd_cap, 6, 3600},        {odd_cap, 1000, 3600},
      {huge, 62, std::int64_t{1} << 62},                    {huge, 63, std::numeric_limits<std::int64_t>::max()},
      {huge, kMaxStep, std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backoff_delay(c.policy, c.step), seconds(c.wait))
        << c.policy.first.count() << "s x" << c.policy.factor << " cap " << c.policy.longest.count() << "s, step "
        << c.step;
  }
}

TEST(Backoff, DegeneratePoliciesStayBounded) {
  struct Case {
    BackoffPolicy policy;
    std::int64_t step;
    std::int64_t wait;
  };
  const Case cases[] = {
      {{seconds(0), seconds(300)}, 1'000'000, 0},   // no first wait: no growth from nothing
      {{seconds(-5), seconds(300)}, 3, 0},          // a negative first wait waits nothing
      {{seconds(500), seconds(300)}, 0, 300},       // a first wait past the cap is capped
      {{seconds(30), seconds(-1)}, 2, 0},           // a negative cap waits nothing
      {{seconds(30), seconds(300), 1}, 1'000'000, 30},  // no growth factor: the first wait
      {{seconds(30), seconds(300), -2}, 3, 30},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backoff_delay(c.policy, c.step), seconds(c.wait))
        << c.policy.first.count() << "s x" << c.policy.factor << " cap " << c.policy.longest.count() << "s, step "
        << c.step;
  }
}

}  // namespace
