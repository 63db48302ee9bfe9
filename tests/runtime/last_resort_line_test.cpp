// The fixed line written when an exception reaches a thread's edge and no
// log line can be made for it: red on a terminal only, as every red line,
// so a pipe or a log file gets no escape sequence.
#include "runtime/thread.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace belmo::runtime {
namespace {

// What the last-resort line writes to standard error when standard error is
// `target` (the write end of a pipe, a terminal): the line is forced by a
// log sink that cannot take the ordinary line.
std::string last_resort_line_written_to(int target, int read_end) {
  const int saved = ::dup(STDERR_FILENO);
  EXPECT_GE(saved, 0);
  util::log::set_sink([](util::log::Stream, std::string_view) { throw std::runtime_error("sin sitio para la línea"); });
  ::dup2(target, STDERR_FILENO);
  try {
    throw std::runtime_error("fallo del hilo");
  } catch (...) {
    detail::report_escaped_exception("Un hilo");
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  util::log::set_sink({});
  ::fcntl(read_end, F_SETFL, O_NONBLOCK);
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = ::read(read_end, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

TEST(LastResortLine, IsRedOnATerminalOnly) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_EQ(last_resort_line_written_to(pipe_ends[1], pipe_ends[0]),
            "Una excepción llegó al borde de un hilo y no se pudo describir\n");
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);

  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const int side = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(side, 0);
  const std::string on_terminal = last_resort_line_written_to(side, terminal);
  const char* no_colour = std::getenv("NO_COLOR");
  const bool coloured = no_colour == nullptr || no_colour[0] == '\0';
  EXPECT_EQ(on_terminal.starts_with("\x1b[31mUna excepción llegó al borde de un hilo y no se pudo describir\x1b[0m"),
            coloured)
      << on_terminal;
  EXPECT_NE(on_terminal.find("Una excepción llegó al borde de un hilo"), std::string::npos) << on_terminal;
  ::close(side);
  ::close(terminal);
}

}  // namespace
}  // namespace belmo::runtime
