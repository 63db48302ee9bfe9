// JsonError: the one error of every JSON reading in the system (reply text,
// stored text, JSON value, command argument). A plain value; safe to copy
// and use on any thread.
#pragma once

#include <cstddef>
#include <string>

namespace belmo::json {

struct JsonError {
  std::string message;
  // Position of the problem for text input: lines count from 1, columns
  // count the bytes consumed on that line. Line 0 means "no position" (the
  // error came from reading a JSON value).
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const { return line != 0; }

  // The message, followed for text input by " at line L column C".
  std::string text() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

}  // namespace belmo::json
