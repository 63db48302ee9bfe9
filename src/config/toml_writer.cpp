/*
 * Builds a TOML document by appending text to one buffer. The value methods format their value and
 * pass it to key_line, while table appends headers to the same buffer, so a key belongs to the
 * last header before it and top-level keys must be written before the first table. Invalid UTF-8
 * does not stop the writing: check records it, and only finish reports it, in place of the text.
 * Repeated keys or tables are not detected; the caller must avoid them.
 */
#include "config/toml_writer.hpp"

#include "util/text.hpp"

#include <fmt/format.h>

namespace belmo::config {
namespace {

// An empty key is not bare, so key_text writes it as a pair of quotes.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string TomlWriter::string_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, UTF-8 bytes would be negative and pass the `< 0x20` test below, so
    // they would be escaped.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // Other control characters (and DEL) are not allowed raw in a
        // basic string; bytes from 0x80 up are UTF-8 and stay as they are.
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string TomlWriter::key_text(std::string_view key) {
  return is_bare_key(key) ? std::string(key) : string_text(key);
}

void TomlWriter::check(std::string_view text, std::string_view what) {
  // The first error is kept; later ones are ignored.
  if (error_.empty() && !util::is_valid_utf8(text)) {
    error_ = fmt::format("invalid UTF-8 in {}", what);
  }
}

void TomlWriter::key_line(std::string_view key, std::string_view value_text) {
  check(key, "a key");
  out_ += key_text(key);
  out_ += " = ";
  out_ += value_text;
  out_ += '\n';
}

void TomlWriter::string(std::string_view key, std::string_view value) {
  check(value, fmt::format("the value of `{}`", key));
  key_line(key, string_text(value));
}

void TomlWriter::integer(std::string_view key, std::int64_t value) { key_line(key, fmt::format("{}", value)); }

void TomlWriter::boolean(std::string_view key, bool value) { key_line(key, value ? "true" : "false"); }

void TomlWriter::string_array(std::string_view key, const std::vector<std::string>& values) {
  for (const auto& v : values) check(v, fmt::format("an element of `{}`", key));
  if (values.empty()) {
    key_line(key, "[]");
  } else if (values.size() == 1) {
    std::string text = "[";
    text += string_text(values.front());
    text += ']';
    key_line(key, text);
  } else {
    std::string text = "[\n";
    for (const auto& v : values) {
      text += "    ";
      text += string_text(v);
      text += ",\n";
    }
    text += "]";
    key_line(key, text);
  }
}

void TomlWriter::table(std::initializer_list<std::string_view> path) {
  out_ += "\n[";
  bool first = true;
  for (auto part : path) {
    check(part, "a table name");
    if (!first) out_ += '.';
    // Each part is quoted by itself, so a dot inside a name does not split it: {"a", "b.c"} gives
    // [a."b.c"].
    out_ += key_text(part);
    first = false;
  }
  out_ += "]\n";
}

// Moves the buffer out, so the writer is spent afterwards.
std::expected<std::string, std::string> TomlWriter::finish() && {
  if (!error_.empty()) return std::unexpected(std::move(error_));
  return std::move(out_);
}

}  // namespace belmo::config
