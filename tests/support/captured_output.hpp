// Captures the console log while alive: every line written through
// util::log is kept, by stream, instead of reaching stdout/stderr. On
// destruction the default sink is restored (captures do not nest).
//
// Lines may be logged from any thread; the accessors may be called from any
// thread too.
#pragma once

#include "util/log.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::support {

class CapturedOutput {
 public:
  using Stream = util::log::Stream;

  CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  ~CapturedOutput();

  // Everything written to the stream, escapes and line ends included.
  std::string text(Stream stream) const;
  // The lines, without their line ends.
  std::vector<std::string> lines(Stream stream) const;
  // The lines with their colour escape sequences removed.
  std::vector<std::string> plain_lines(Stream stream) const;

  std::string out() const { return text(Stream::Out); }
  std::string err() const { return text(Stream::Err); }

  // Waits until a line of the stream, without escapes, contains `fragment`.
  bool wait_for_line(Stream stream, std::string_view fragment,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string out_;
  std::string err_;
};

// `text` without ANSI escape sequences (ESC '[' ... final byte).
std::string strip_ansi(std::string_view text);

}  // namespace belmo::support
