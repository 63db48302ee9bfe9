#include "app/request_line.hpp"

#include "json/bounded.hpp"

#include <cassert>
#include <cstring>

namespace belmo::app {

namespace {

class Skim {
 public:
  explicit Skim(std::string_view text) : text_(text) {}

  void space() {
    while (i_ < text_.size() && (text_[i_] == ' ' || text_[i_] == '\t' || text_[i_] == '\n' || text_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    space();
    if (i_ == text_.size() || text_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool at_end() {
    space();
    return i_ == text_.size();
  }
  // A text of printable ASCII with no escape, its quotes taken.
  std::optional<std::string_view> plain_text() {
    if (!take('"')) return std::nullopt;
    const std::size_t begin = i_;
    for (; i_ < text_.size(); ++i_) {
      const char c = text_[i_];
      if (c == '"') return text_.substr(begin, i_++ - begin);
      if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
    }
    return std::nullopt;
  }
  // A whole number within 64 bits, written as JSON writes one.
  std::optional<std::uint64_t> whole() {
    space();
    const std::size_t begin = i_;
    std::uint64_t n = 0;
    for (; i_ < text_.size() && text_[i_] >= '0' && text_[i_] <= '9'; ++i_) {
      const auto digit = static_cast<std::uint64_t>(text_[i_] - '0');
      if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
      n = n * 10 + digit;
    }
    const std::size_t digits = i_ - begin;
    if (digits == 0 || (digits > 1 && text_[begin] == '0')) return std::nullopt;
    // A fraction or an exponent makes it another number.
    if (i_ < text_.size() && (text_[i_] == '.' || text_[i_] == 'e' || text_[i_] == 'E')) return std::nullopt;
    return n;
  }
  // The extent of one value: a text, an array or an object to its matching
  // end, or a scalar up to what ends it. Not checked beyond that; `depth`
  // is the nesting it stands at.
  std::optional<std::string_view> value(int depth) {
    space();
    const std::size_t begin = i_;
    int open = 0;
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c == '"') {
        i_ = past_text(i_ + 1);
        if (i_ == std::string_view::npos) return std::nullopt;
        if (open == 0) break;
        continue;
      }
      if (c == '{' || c == '[') {
        if (++open + depth > json::kMaxNesting) return std::nullopt;
      } else if (c == '}' || c == ']') {
        if (open == 0) break;
        if (--open == 0) {
          ++i_;
          break;
        }
      } else if (json::minus_zero_at(text_, i_)) {
        return std::nullopt;
      } else if (open == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
        break;
      }
      ++i_;
    }
    if (open != 0 || i_ == begin) return std::nullopt;
    return text_.substr(begin, i_ - begin);
  }

 private:
  // From just after a text's opening quote: just after its closing one
  // (the first quote no backslash escapes), or npos.
  std::size_t past_text(std::size_t from) const {
    const char* data = text_.data();
    for (;;) {
      if (from >= text_.size()) return std::string_view::npos;
      const void* quote = std::memchr(data + from, '"', text_.size() - from);
      if (quote == nullptr) return std::string_view::npos;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(quote) - data);
      const void* escape = std::memchr(data + from, '\\', at - from);
      if (escape == nullptr) return at + 1;
      from = static_cast<std::size_t>(static_cast<const char*>(escape) - data) + 2;
    }
  }

  std::string_view text_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<PlainRequest> read_plain_request(std::string_view line) {
  Skim skim(line);
  if (!skim.take('{')) return std::nullopt;
  PlainRequest out;
  bool id = false;
  bool cmd = false;
  bool args = false;
  for (int member = 0; member < 3; ++member) {
    if (member > 0 && !skim.take(',')) return std::nullopt;
    const auto key = skim.plain_text();
    if (!key || !skim.take(':')) return std::nullopt;
    if (*key == "id" && !id) {
      id = true;
      skim.space();
      if (auto number = skim.whole()) {
        out.id = *number;
      } else if (auto text = skim.plain_text()) {
        out.id = *text;
      } else {
        return std::nullopt;
      }
    } else if (*key == "cmd" && !cmd) {
      cmd = true;
      auto text = skim.plain_text();
      if (!text) return std::nullopt;
      out.cmd = *text;
    } else if (*key == "args" && !args) {
      args = true;
      if (!skim.take('{')) return std::nullopt;
      auto arg = skim.plain_text();
      if (!arg || !skim.take(':')) return std::nullopt;
      // The line and its args stand around the value.
      auto value = skim.value(2);
      if (!value || !skim.take('}')) return std::nullopt;
      out.key = *arg;
      out.value = *value;
    } else {
      return std::nullopt;
    }
  }
  if (!skim.take('}') || !skim.at_end()) return std::nullopt;
  assert(id && cmd && args);
  return out;
}

}  // namespace belmo::app
