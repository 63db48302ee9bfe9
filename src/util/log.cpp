#include "util/log.hpp"

#include <cstdio>
#include <cstdlib>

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
void append_visible(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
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

// Colour codes go to a terminal only, and not at all when NO_COLOR is set to
// anything (the common convention): a log file or a pipe gets plain lines.
bool colours_for(std::FILE* stream) {
  static const bool no_colour = [] {
    const char* value = std::getenv("NO_COLOR");
    return value != nullptr && value[0] != '\0';
  }();
  if (no_colour) return false;
  static const bool out_tty = isatty(STDOUT_FILENO) == 1;
  static const bool err_tty = isatty(STDERR_FILENO) == 1;
  return stream == stderr ? err_tty : out_tty;
}

bool& everything_to_stderr() {
  static bool all = false;
  return all;
}

}  // namespace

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
  std::FILE* f = stream == Stream::Err || everything_to_stderr() ? stderr : stdout;
  const std::string rendered = render(colours_for(f) ? color : Color::None, text);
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
