#include "outbox/batch_body.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace belmo::outbox {
namespace {

// Deeper than any payload the till writes; past it the caller parses.
constexpr int MAX_DEPTH = 64;

// Integers of up to 18 digits fit the parser's 64-bit integers whatever
// their sign; longer ones may become floats, which are left to the caller.
constexpr std::size_t MAX_INTEGER_DIGITS = 18;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool in(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

// The checked copy of one stored value. `at` moves past what was read;
// every check that fails gives false, and the caller drops what was written.
class Splicer {
 public:
  Splicer(std::string& out, std::string_view text) : out_(out), text_(text) {}

  std::optional<SplicedPayload> run() {
    if (!value(0)) return std::nullopt;
    if (at_ != text_.size()) return std::nullopt;
    return top_;
  }

 private:
  std::string& out_;
  std::string_view text_;
  std::size_t at_ = 0;
  SplicedPayload top_;

  struct Member {
    std::string_view key;          // as stored, without its quotes
    std::size_t begin = 0;         // the member's text in `out_`: "key":value
    std::size_t end = 0;
  };
  // One list per open object, reused from payload to payload of a body.
  std::vector<std::vector<Member>> members_;

  bool at_end() const { return at_ >= text_.size(); }
  char peek() const { return text_[at_]; }

  bool value(int depth) {
    if (at_end() || depth > MAX_DEPTH) return false;
    switch (peek()) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"': {
        std::string_view ignored;
        bool escaped = false;
        return string(ignored, escaped);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    out_.append(word);
    at_ += word.size();
    return true;
  }

  // An integer as the writer puts it: no fraction, no exponent, no "-0", no
  // leading zero.
  bool number() {
    const std::size_t start = at_;
    if (!at_end() && peek() == '-') ++at_;
    const std::size_t digits = at_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++at_;
    const std::size_t count = at_ - digits;
    if (count == 0 || count > MAX_INTEGER_DIGITS) return false;
    if (text_[digits] == '0' && (count > 1 || digits != start)) return false;
    if (!at_end() && (peek() == '.' || peek() == 'e' || peek() == 'E')) return false;
    out_.append(text_.substr(start, at_ - start));
    return true;
  }

  // A text as the writer escapes it: \" \\ \b \f \n \r \t, \u00xx (lower
  // case) for the other control characters, every other character as its
  // UTF-8 bytes, which must be well formed. `raw` is the text between the
  // quotes as stored; `escaped` says whether it holds a backslash.
  bool string(std::string_view& raw, bool& escaped) {
    const std::size_t start = ++at_;
    escaped = false;
    while (true) {
      if (at_end()) return false;
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (at_ + 1 >= text_.size()) return false;
        const char e = text_[at_ + 1];
        if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          at_ += 2;
          continue;
        }
        if (e != 'u' || at_ + 6 > text_.size()) return false;
        int code = 0;
        for (std::size_t i = 2; i < 6; ++i) {
          const char h = text_[at_ + i];
          if (!is_hex(h) || (h >= 'A' && h <= 'F')) return false;
          code = code * 16 + hex_value(h);
        }
        if (code >= 0x20 || code == 0x08 || code == 0x09 || code == 0x0a || code == 0x0c || code == 0x0d) return false;
        at_ += 6;
        continue;
      }
      if (c < 0x80) {
        ++at_;
        continue;
      }
      const std::size_t length = utf8_length(at_);
      if (length == 0) return false;
      at_ += length;
    }
    raw = text_.substr(start, at_ - start);
    ++at_;
    out_ += '"';
    out_.append(raw);
    out_ += '"';
    return true;
  }

  // The length of the well-formed UTF-8 sequence at `i` (not ASCII), or 0.
  std::size_t utf8_length(std::size_t i) const {
    auto byte = [&](std::size_t k) -> unsigned char {
      return i + k < text_.size() ? static_cast<unsigned char>(text_[i + k]) : 0;
    };
    const unsigned char b0 = byte(0);
    if (in(b0, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
    if (in(b0, 0xE0, 0xEF)) {
      const unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
      const unsigned char high = b0 == 0xED ? 0x9F : 0xBF;
      return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
    }
    if (in(b0, 0xF0, 0xF4)) {
      const unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;
      const unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;
      return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
  }

  bool array(int depth) {
    ++at_;
    out_ += '[';
    if (!at_end() && peek() == ']') {
      ++at_;
      out_ += ']';
      return true;
    }
    while (true) {
      if (!value(depth + 1)) return false;
      if (at_end()) return false;
      if (peek() == ',') {
        ++at_;
        out_ += ',';
        continue;
      }
      if (peek() != ']') return false;
      ++at_;
      out_ += ']';
      return true;
    }
  }

  bool object(int depth) {
    ++at_;
    const std::size_t open = out_.size();
    out_ += '{';
    if (!at_end() && peek() == '}') {
      ++at_;
      out_ += '}';
      return true;
    }
    const auto level = static_cast<std::size_t>(depth);
    if (members_.size() <= level) members_.resize(level + 1);
    // The list of this depth is free: a value nested in a member uses the
    // lists of the depths below it (and may move this one: it is looked up
    // again after each value).
    members_[level].clear();
    bool sorted = true;
    while (true) {
      if (at_end() || peek() != '"') return false;
      Member member;
      member.begin = out_.size();
      bool escaped = false;
      if (!string(member.key, escaped) || escaped) return false;
      if (at_end() || peek() != ':') return false;
      ++at_;
      out_ += ':';
      const std::size_t value_start = at_;
      if (!value(depth + 1)) return false;
      member.end = out_.size();
      if (depth == 0) note_top_member(member.key, value_start);
      std::vector<Member>& members = members_[level];
      if (!members.empty()) {
        if (member.key == members.back().key) return false;
        if (member.key < members.back().key) sorted = false;
      }
      members.push_back(member);
      if (at_end()) return false;
      if (peek() == ',') {
        ++at_;
        out_ += ',';
        continue;
      }
      if (peek() != '}') return false;
      ++at_;
      break;
    }
    std::vector<Member>& members = members_[level];
    if (!sorted) {
      std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
      for (std::size_t i = 1; i < members.size(); ++i) {
        if (members[i].key == members[i - 1].key) return false;
      }
      const std::string written = out_.substr(open);
      out_.resize(open + 1);
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out_ += ',';
        out_.append(written, members[i].begin - open, members[i].end - members[i].begin);
      }
    }
    out_ += '}';
    return true;
  }

  // The top level's "id" (a text without escapes) and "orderId".
  void note_top_member(std::string_view key, std::size_t value_start) {
    if (key == "orderId") top_.has_order_id = true;
    if (key != "id" || text_[value_start] != '"') return;
    const std::string_view rest = text_.substr(value_start + 1, at_ - value_start - 2);
    if (rest.find('\\') == std::string_view::npos) {
      top_.id = rest;
    } else {
      top_.id_escaped = true;
    }
  }
};

}  // namespace

std::optional<SplicedPayload> append_sorted_payload(std::string& out, std::string_view stored) {
  const std::size_t before = out.size();
  Splicer splicer(out, stored);
  auto spliced = splicer.run();
  if (!spliced) out.resize(before);
  return spliced;
}

}  // namespace belmo::outbox
