#include "util/log.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>
#include <mutex>

namespace belmo::util::log {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

Sink& current_sink() {
  static Sink s;
  return s;
}

std::string_view escape_of(Color color) {
  switch (color) {
    case Color::Red: return "\x1b[31m";
    case Color::Yellow: return "\x1b[33m";
    case Color::Green: return "\x1b[32m";
    case Color::Cyan: return "\x1b[36m";
    case Color::Magenta: return "\x1b[35m";
    case Color::Grey: return "\x1b[90m";
    case Color::None: break;
  }
  return {};
}

// Appends `text` with every control character written as an escape, so
// that no value a line carries (a printer name, a server's message) can end
// the line, start another or send the terminal a sequence of its own. C0
// controls, DEL and the C1 controls (U+0080–U+009F, which some terminals
// also obey) are escaped; every other byte is copied as it is.
// Whether none of the eight bytes of `word` needs a look of its own: no C0
// control, no DEL and no 0xC2, the lead byte of every C1 control. A long
// line (a reply's debug text) is copied eight bytes at a time.
bool plain_word(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t w) { return (w - kOnes) & ~w & kHighs; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  return (below_space | has_zero(word ^ (kOnes * 0x7F)) | has_zero(word ^ (kOnes * 0xC2))) == 0;
}

void append_visible(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    while (end + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + end, sizeof word);
      if (!plain_word(word)) break;
      end += 8;
    }
    while (end < text.size()) {
      const auto c = static_cast<unsigned char>(text[end]);
      if (c < 0x20 || c == 0x7F) break;
      if (c == 0xC2 && end + 1 < text.size() && static_cast<unsigned char>(text[end + 1]) >= 0x80 &&
          static_cast<unsigned char>(text[end + 1]) <= 0x9F) {
        break;
      }
      ++end;
    }
    out.append(text.data() + i, end - i);
    if (end == text.size()) return;
    const auto c = static_cast<unsigned char>(text[end]);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      case 0xC2: out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[end + 1])); ++end; break;
      default: out += fmt::format("\\u{{{:x}}}", c); break;
    }
    i = end + 1;
  }
}

bool& everything_to_stderr() {
  static bool all = false;
  return all;
}

// How many bytes at `at` make a character that reorders or breaks the text
// around it on a terminal: a bidirectional control (U+061C, U+200E, U+200F,
// U+202A–U+202E, U+2066–U+2069) or a line or paragraph separator (U+2028,
// U+2029); 0 for anything else. Its code point in `code_point`.
std::size_t reordering_character(std::string_view text, std::size_t at, char32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (at + 1 < text.size() && byte(at) == 0xD8 && byte(at + 1) == 0x9C) {
    code_point = 0x061C;
    return 2;
  }
  if (at + 2 >= text.size() || byte(at) != 0xE2) return 0;
  const char32_t value = 0x2000 | ((byte(at + 1) & 0x3F) << 6) | (byte(at + 2) & 0x3F);
  if ((byte(at + 1) & 0xC0) != 0x80 || (byte(at + 2) & 0xC0) != 0x80) return 0;
  const bool reorders = value == 0x200E || value == 0x200F || (value >= 0x2028 && value <= 0x202E) ||
                        (value >= 0x2066 && value <= 0x2069);
  if (!reorders) return 0;
  code_point = value;
  return 3;
}

}  // namespace

std::string visible_outside_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t code_point = 0;
    const std::size_t length = reordering_character(text, i, code_point);
    if (length == 0) {
      ++i;
      continue;
    }
    append_visible(out, text.substr(copied, i - copied));
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
    i += length;
    copied = i;
  }
  append_visible(out, text.substr(copied));
  return out;
}

// Colour codes go to a terminal only, and not at all when NO_COLOR is set to
// anything (the common convention): a log file or a pipe gets plain lines.
// The stream is asked each time (one ioctl, next to the write it precedes),
// so a stream handed elsewhere after start is judged as it is now.
bool colours_for(Stream stream) noexcept {
  static const bool no_colour = [] {
    const char* value = std::getenv("NO_COLOR");
    return value != nullptr && value[0] != '\0';
  }();
  if (no_colour) return false;
  return isatty(stream == Stream::Err ? STDERR_FILENO : STDOUT_FILENO) == 1;
}

std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_visible(out, text);
  return out;
}

std::string render(Color color, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 12);
  if (color != Color::None) {
    out += escape_of(color);
    append_visible(out, text);
    out += "\x1b[0m";
  } else {
    append_visible(out, text);
  }
  out += '\n';
  return out;
}

void line(Stream stream, Color color, std::string_view text) {
  std::lock_guard lock(sink_mutex());
  if (const Sink& sink = current_sink()) {
    sink(stream, render(color, text));
    return;
  }
  const Stream to = stream == Stream::Err || everything_to_stderr() ? Stream::Err : Stream::Out;
  std::FILE* f = to == Stream::Err ? stderr : stdout;
  // A line without a colour is the same on a terminal and elsewhere: the
  // stream is asked only for a line that has one.
  const std::string rendered = render(color != Color::None && colours_for(to) ? color : Color::None, text);
  std::fwrite(rendered.data(), 1, rendered.size(), f);
  std::fflush(f);
}

void set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex());
  current_sink() = std::move(sink);
}

void send_everything_to_stderr() {
  std::lock_guard lock(sink_mutex());
  everything_to_stderr() = true;
}

}  // namespace belmo::util::log
