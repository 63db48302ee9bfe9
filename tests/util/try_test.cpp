#include "util/try.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace {

// A caller's own error type, made from the callee's.
struct Wide {
  Wide(std::string t) : text(std::move(t)) {}  // NOLINT: converts on purpose
  std::string text;
};

std::expected<int, std::string> number(bool ok) {
  if (!ok) return std::unexpected(std::string("no number"));
  return 41;
}

std::expected<void, std::string> step(bool ok, int& calls) {
  ++calls;
  if (!ok) return std::unexpected(std::string("step failed"));
  return {};
}

std::expected<std::unique_ptr<int>, std::string> boxed(bool ok) {
  if (!ok) return std::unexpected(std::string("no box"));
  return std::make_unique<int>(7);
}

// The error converts to the caller's own error type; nothing after a failed
// TRY runs.
std::expected<int, Wide> sum(bool first, bool second, int& calls) {
  int a = TRY(number(first));
  TRY(step(second, calls));
  TRY(step(true, calls));
  auto box = TRY(boxed(true));
  return a + *box - 7 + 1;
}

std::expected<int, std::string> nested(bool inner) {
  // The inner TRY runs first; its failure leaves before the outer call.
  return TRY(number(TRY(number(inner)) > 0)) + 1;
}

}  // namespace

TEST(Try, ValueErrorAndShortCircuit) {
  int calls = 0;
  auto ok = sum(true, true, calls);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 42);
  EXPECT_EQ(calls, 2);

  calls = 0;
  auto no_number = sum(false, true, calls);
  ASSERT_FALSE(no_number.has_value());
  EXPECT_EQ(no_number.error().text, "no number");
  EXPECT_EQ(calls, 0);

  calls = 0;
  auto failed_step = sum(true, false, calls);
  ASSERT_FALSE(failed_step.has_value());
  EXPECT_EQ(failed_step.error().text, "step failed");
  EXPECT_EQ(calls, 1);
}

TEST(Try, NestedUsesAndLvalues) {
  EXPECT_EQ(nested(true), 42);
  EXPECT_EQ(nested(false), std::unexpected(std::string("no number")));

  // An lvalue expected is read, not moved from.
  auto held = number(true);
  auto copy = [&]() -> std::expected<int, std::string> { return TRY(held); };
  EXPECT_EQ(copy(), 41);
  EXPECT_EQ(held, 41);
}
