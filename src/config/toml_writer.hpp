// A small TOML writer that puts keys and tables exactly where it is told, in
// the order it is told: the settings file has a fixed layout that general
// TOML serialisers (which sort and reformat) cannot keep. Plain value type;
// any thread, one writer per document.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::config {

class TomlWriter {
 public:
  // One line `key = value` in the current table.
  void string(std::string_view key, std::string_view value);
  void integer(std::string_view key, std::int64_t value);
  void boolean(std::string_view key, bool value);
  // Zero or one element on one line; two or more over several lines, one
  // element per line indented by four spaces and followed by a comma.
  void string_array(std::string_view key, const std::vector<std::string>& values);

  // An empty line, then the header `[a.b]` of the table at `path`.
  void table(std::initializer_list<std::string_view> path);

  // The document, or an error when a key or text given was not valid UTF-8
  // (such a file could not be read back).
  std::expected<std::string, std::string> finish() &&;

  // A key as written: bare when it is made only of ASCII letters, digits,
  // "-" and "_", otherwise a quoted basic string.
  static std::string key_text(std::string_view key);
  // A TOML basic string that reads back to exactly `text`.
  static std::string string_text(std::string_view text);

 private:
  void key_line(std::string_view key, std::string_view value_text);
  void check(std::string_view text, std::string_view what);

  std::string out_;
  std::string error_;
};

}  // namespace belmo::config
