/*
 * Writes log lines from two threads while a CapturedOutput is alive and checks them per stream,
 * with and without their colour codes.
 */
#include "support/captured_output.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace belmo::support {
namespace {

using Stream = util::log::Stream;

TEST(CapturedOutputTest, KeepsEachStreamAndStripsColours) {
  CapturedOutput captured;
  util::log::warn("cuidado {}", 1);
  util::log::success("hecho");
  util::log::plain("sin color");
  // Joined at once, so the error line is written after the warning and before the checks read the
  // streams.
  std::thread([] { util::log::error("desde otro hilo"); }).join();

  EXPECT_EQ(captured.err(), "\x1b[33mcuidado 1\x1b[0m\n\x1b[31mdesde otro hilo\x1b[0m\n");
  EXPECT_EQ(captured.lines(Stream::Out), (std::vector<std::string>{"\x1b[32mhecho\x1b[0m", "sin color"}));
  EXPECT_EQ(captured.plain_lines(Stream::Err), (std::vector<std::string>{"cuidado 1", "desde otro hilo"}));
  EXPECT_TRUE(captured.wait_for_line(Stream::Out, "hecho", std::chrono::milliseconds(10)));
  EXPECT_FALSE(captured.wait_for_line(Stream::Out, "cuidado", std::chrono::milliseconds(10)));
  captured.clear();
  EXPECT_TRUE(captured.lines(Stream::Out).empty());
  // The trailing escape has no final letter and is still dropped.
  EXPECT_EQ(strip_ansi("a\x1b[1;31mb\x1b[0mc\x1b["), "abc");
}

}  // namespace
}  // namespace belmo::support
