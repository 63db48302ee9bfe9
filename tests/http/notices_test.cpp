/*
 * Checks that a notice which cannot reach the front end, whether the shell handle is unset or the
 * shell refuses it, yields CommandError::unknown() and one line on the error stream, and that an
 * accepted notice carries the expected payload.
 */
#include "http/notices.hpp"

#include "api_fixture.hpp"

#include <nlohmann/json.hpp>

namespace belmo::http::test {
namespace {

using Stream = support::CapturedOutput::Stream;

TEST(NoticesTest, WithoutTheShellHandleEveryNoticeIsUnknownAndTheProcessGoesOn) {
  // Clears the global handle first, so the result does not depend on what an earlier test left
  // set.
  shell::testing::reset_globals();
  support::CapturedOutput out;
  EXPECT_EQ(emit_auth_error(), std::unexpected(CommandError::unknown()));
  EXPECT_EQ(emit_clock_wrong(), std::unexpected(CommandError::unknown()));
  EXPECT_EQ(emit_user_changed(User{"a@b.c", "t", "r", std::nullopt}), std::unexpected(CommandError::unknown()));
  EXPECT_EQ(out.plain_lines(Stream::Err), std::vector<std::string>(3, "App handle not set"));
}

using NoticesShellTest = ApiTest;

TEST_F(NoticesShellTest, RefusedNoticesNameTheirEvent) {
  shell().refuse_events("closed");
  EXPECT_EQ(emit_clock_wrong(), std::unexpected(CommandError::unknown()));
  EXPECT_EQ(emit_auth_error(), std::unexpected(CommandError::unknown()));
  EXPECT_EQ(output().plain_lines(Stream::Err),
            (std::vector<std::string>{"Failed to emit clockWrong event: closed", "Failed to emit authError event: closed"}));
  // Passing nullopt lifts the refusal. The payload is then read at index 0, which shows the two
  // refused notices left no recorded event.
  shell().refuse_events(std::nullopt);
  EXPECT_TRUE(emit_user_changed(User{"a@b.c", "t", "r", std::string("Ana")}));
  // The record's written form, its members in the record's order.
  EXPECT_EQ(shell().events().at(0).payload.dump(),
            R"({"email":"a@b.c","token":"t","refreshToken":"r","displayName":"Ana"})");
}

}  // namespace
}  // namespace belmo::http::test
