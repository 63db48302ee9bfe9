#include "print/markup.hpp"

#include "util/text.hpp"
#include "util/windows1252.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <limits>
#include <optional>

namespace belmo::print {
namespace {

// ---- line prefixes ----

struct Prefix {
  std::string_view text;  // "# ", "## ", "**" or empty
  std::int64_t width = 0;  // the line width W
  std::int64_t reduction = 0;  // e: the room a bold line's markers take
};

Prefix prefix_of(std::string_view line, std::int32_t ticket_width) {
  const std::int64_t width = ticket_width;
  if (line.starts_with("# ")) {
    // Half the width, rounded down (also for a negative width).
    return {"# ", width >= 0 ? width / 2 : (width - 1) / 2, 0};
  }
  if (line.starts_with("## ")) return {"## ", width, 0};
  if (line.starts_with("**")) return {"**", width, 2};
  return {"", width, 0};
}

// ---- the span scanner ----
// A span is the leftmost opening tag of its kind that has its closing tag
// after it on the same line (before the next "\n"); its text runs to the
// first such closing tag. Scanning by hand keeps long lines cheap.

enum class Kind { Width, Full, Centred };

struct Span {
  std::size_t begin = 0;       // the opening tag
  std::size_t text_begin = 0;  // just after it
  std::size_t text_end = 0;    // the closing tag
  std::size_t end = 0;         // just after the closing tag
  std::string_view digits;     // a width cell's N as written
};

constexpr std::string_view kWidthOpen = "<w=";
constexpr std::string_view kWidthClose = "</w>";
constexpr std::string_view kFullOpen = "<100>";
constexpr std::string_view kFullClose = "</100>";
constexpr std::string_view kCentredOpen = "<100-c>";
constexpr std::string_view kCentredClose = "</100-c>";

bool is_decimal_digit(char32_t code_point) {
  return u_charType(static_cast<UChar32>(code_point)) == U_DECIMAL_DIGIT_NUMBER;
}

// The end of the opening tag that starts at `at`, or none when the text
// there is no opening tag of the kind ("<w=" needs one or more digits and
// then ">").
std::optional<std::size_t> opening_end(std::string_view line, std::size_t at, Kind kind, std::string_view& digits) {
  if (kind == Kind::Full) return at + kFullOpen.size();
  if (kind == Kind::Centred) return at + kCentredOpen.size();
  const std::size_t first = at + kWidthOpen.size();
  std::size_t pos = first;
  while (pos < line.size()) {
    std::size_t length = 0;
    if (!is_decimal_digit(util::utf8_code_point_at(line, pos, length))) break;
    pos += length;
  }
  if (pos == first || pos >= line.size() || line[pos] != '>') return std::nullopt;
  digits = line.substr(first, pos - first);
  return pos + 1;
}

std::vector<Span> find_spans(std::string_view line, Kind kind) {
  const std::string_view open = kind == Kind::Width ? kWidthOpen : kind == Kind::Full ? kFullOpen : kCentredOpen;
  const std::string_view close = kind == Kind::Width ? kWidthClose : kind == Kind::Full ? kFullClose : kCentredClose;
  std::vector<Span> spans;
  std::size_t from = 0;
  while (from < line.size()) {
    const std::size_t at = line.find(open, from);
    if (at == std::string_view::npos) break;
    std::string_view digits;
    const auto text_begin = opening_end(line, at, kind, digits);
    if (!text_begin) {
      from = at + 1;
      continue;
    }
    std::size_t line_end = line.find('\n', *text_begin);
    if (line_end == std::string_view::npos) line_end = line.size();
    const std::size_t closing = line.substr(0, line_end).find(close, *text_begin);
    if (closing == std::string_view::npos) {
      // No later opening tag before this "\n" can find a closing tag either.
      from = line_end;
      continue;
    }
    spans.push_back({at, *text_begin, closing, closing + close.size(), digits});
    from = closing + close.size();
  }
  return spans;
}

// The widest width cell read as written: wider than the line of any paper,
// even counted in bytes of UTF-8.
constexpr std::int32_t kWidestCell = 1024;

// A width cell's N: the digits as a number when they are ASCII and at most
// kWidestCell, otherwise the line width. Product names and notes are markup
// text too, so a "<w=999999999>" in one must not pad its ticket to a
// gigabyte.
std::int64_t cell_width(std::string_view digits, std::int64_t line_width) {
  std::int32_t value = 0;
  const auto* last = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), last, value);
  if (ec != std::errc() || ptr != last || value > kWidestCell) return line_width;
  return value;
}

// The first `count` bytes of `text`, the cut moved back to the start of the
// character it would split.
std::string_view cut_bytes(std::string_view text, std::int64_t count) {
  if (count <= 0) return {};
  if (static_cast<std::uint64_t>(count) >= text.size()) return text;
  const auto limit = static_cast<std::size_t>(count);
  std::size_t boundary = 0;
  while (boundary < limit) {
    std::size_t length = 0;
    util::utf8_code_point_at(text, boundary, length);
    if (boundary + length > limit) break;
    boundary += length;
  }
  return text.substr(0, boundary);
}

std::int32_t clamp_width(std::int64_t width) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(width, std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()));
}

std::string spaces(std::int64_t count) { return std::string(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), ' '); }

// ---- step 2: expansion ----

std::optional<Kind> kind_to_expand(std::string_view line, std::vector<Span>& spans) {
  for (const Kind kind : {Kind::Width, Kind::Full, Kind::Centred}) {
    spans = find_spans(line, kind);
    if (!spans.empty()) return kind;
  }
  return std::nullopt;
}

std::vector<std::string> expand_line(std::string_view line, const Prefix& prefix) {
  std::vector<Span> spans;
  const auto kind = kind_to_expand(line, spans);
  if (!kind) return {std::string(line)};

  std::vector<std::string> out;
  const auto join = [&out](std::string_view text) {
    if (out.empty()) {
      out.emplace_back(text);
    } else {
      out.back() += text;
    }
  };
  std::size_t cursor = 0;
  for (const Span& span : spans) {
    if (span.begin > cursor) join(line.substr(cursor, span.begin - cursor));
    const std::string_view text = line.substr(span.text_begin, span.text_end - span.text_begin);
    std::vector<std::string> pieces;
    switch (*kind) {
      case Kind::Width: {
        const std::int64_t n = cell_width(span.digits, prefix.width);
        const std::string open = "<w=" + std::to_string(n) + ">";
        pieces = wrap_tagged_text(text, clamp_width(n), open, kWidthClose);
        break;
      }
      case Kind::Full:
        pieces = wrap_tagged_text(text, clamp_width(prefix.width - prefix.reduction), kFullOpen,
                                  kFullClose);
        break;
      case Kind::Centred:
        pieces = wrap_tagged_text(text, clamp_width(prefix.width - prefix.reduction), kCentredOpen,
                                  kCentredClose);
        break;
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i == 0 && !out.empty()) {
        out.back() += pieces[i];
      } else {
        out.push_back(std::string(prefix.text) + pieces[i]);
      }
    }
    cursor = span.end;
  }
  if (cursor < line.size()) join(line.substr(cursor));
  return out;
}

// ---- step 3: filling ----

std::string fill_cell(Kind kind, std::string_view text, std::string_view digits, const Prefix& prefix) {
  const auto length = static_cast<std::int64_t>(text.size());
  const std::int64_t room = prefix.width - prefix.reduction;
  switch (kind) {
    case Kind::Width: {
      const std::int64_t n = cell_width(digits, prefix.width);
      if (length <= n) return std::string(text) + spaces(n - length);
      return std::string(cut_bytes(text, n));
    }
    case Kind::Full:
      return std::string(text) + spaces(room - length);
    case Kind::Centred: {
      const std::int64_t d = room - length;
      if (d >= 0) return spaces(d / 2) + std::string(text);
      return std::string(cut_bytes(text, room));
    }
  }
  return std::string(text);
}

std::string fill_kind(std::string_view line, Kind kind, const Prefix& prefix) {
  const std::vector<Span> spans = find_spans(line, kind);
  if (spans.empty()) return std::string(line);
  std::string out;
  std::size_t cursor = 0;
  for (const Span& span : spans) {
    out += line.substr(cursor, span.begin - cursor);
    out += fill_cell(kind, line.substr(span.text_begin, span.text_end - span.text_begin), span.digits, prefix);
    cursor = span.end;
  }
  out += line.substr(cursor);
  return out;
}

std::string fill_line(std::string line, const Prefix& prefix) {
  for (const Kind kind : {Kind::Width, Kind::Full, Kind::Centred}) line = fill_kind(line, kind, prefix);
  return line;
}

// ---- the byte stream ----

// Sized literals: two of them hold a NUL byte.
using namespace std::string_view_literals;
constexpr std::string_view kStreamStart = "\x1D\x7C\x04"sv;
constexpr std::string_view kDoubleHeight = "\x1B\x21\x10"sv;
constexpr std::string_view kDoubleSize = "\x1B\x21\x30"sv;
constexpr std::string_view kNormalSize = "\x1B\x21\x00"sv;
constexpr std::string_view kBoldOn = "\x1B\x45\x01"sv;
constexpr std::string_view kBoldOff = "\x1B\x45\x00"sv;

void append_stream_line(std::string& out, std::string_view line) {
  if (line.size() >= 3 && line.starts_with("## ")) {
    out += kDoubleHeight;
    out += util::encode_windows1252(line.substr(3));
    out += kNormalSize;
  } else if (line.size() >= 2 && line.starts_with("# ")) {
    out += kDoubleSize;
    out += util::encode_windows1252(line.substr(2));
    out += kNormalSize;
  } else if (line.size() >= 4 && line.starts_with("**") && line.ends_with("**")) {
    out += kBoldOn;
    out += util::encode_windows1252(line.substr(2, line.size() - 4));
    out += kBoldOff;
  } else {
    out += util::encode_windows1252(line);
  }
  out += '\n';
}

}  // namespace

std::vector<std::string> wrap_tagged_text(std::string_view text, std::int32_t width, std::string_view open_tag,
                                          std::string_view close_tag) {
  std::vector<std::string> lines;
  std::string current;
  const auto emit = [&] {
    lines.push_back(std::string(open_tag) + current + std::string(close_tag));
    current.clear();
  };
  const auto add_word = [&](std::string_view word) {
    const std::size_t candidate = current.empty() ? word.size() : current.size() + 1 + word.size();
    if (static_cast<std::int64_t>(candidate) <= width) {
      if (!current.empty()) current += ' ';
      current += word;
      return;
    }
    if (!current.empty()) emit();
    current = word;
  };
  std::size_t pos = 0;
  std::size_t word_begin = 0;
  bool in_word = false;
  while (pos < text.size()) {
    std::size_t length = 0;
    const char32_t c = util::utf8_code_point_at(text, pos, length);
    if (util::is_white_space(c)) {
      if (in_word) add_word(text.substr(word_begin, pos - word_begin));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      word_begin = pos;
    }
    pos += length;
  }
  if (in_word) add_word(text.substr(word_begin));
  if (!current.empty()) emit();
  return lines;
}

std::string printable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Bytes below 0x80 are never part of a multi-byte UTF-8 character, so
    // control characters can be told byte by byte. Line feed, carriage
    // return and tab are text of the ticket: the stream ends its lines at the
    // line feeds and takes a carriage return before one as part of the ending.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\r' || c == '\t' || (byte >= 0x20 && byte != 0x7F)) {
      out += c;
    } else if (c == '\v' || c == '\f') {
      out += ' ';
    }
  }
  return out;
}

std::string render_ticket_markup(std::vector<std::string> lines, std::int32_t width) {
  std::string out;
  for (std::string& markup : lines) {
    const std::string line = printable_text(markup);
    const Prefix prefix = prefix_of(line, width);
    for (std::string& expanded : expand_line(line, prefix)) {
      out += fill_line(std::move(expanded), prefix);
      out += '\n';
    }
  }
  return out;
}

std::string ticket_stream(std::string_view content) {
  std::string out(kStreamStart);
  std::size_t begin = 0;
  while (begin < content.size()) {
    std::size_t end = content.find('\n', begin);
    const bool last = end == std::string_view::npos;
    if (last) end = content.size();
    std::string_view line = content.substr(begin, end - begin);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    append_stream_line(out, line);
    begin = end + 1;
  }
  return out;
}

}  // namespace belmo::print
