#include "util/log.hpp"

#include <cstdio>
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

}  // namespace

std::string render(Color color, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 12);
  if (color != Color::None) {
    out += escape_of(color);
    out += text;
    out += "\x1b[0m";
  } else {
    out += text;
  }
  out += '\n';
  return out;
}

void line(Stream stream, Color color, std::string_view text) {
  const std::string rendered = render(color, text);
  std::lock_guard lock(sink_mutex());
  if (const Sink& sink = current_sink()) {
    sink(stream, rendered);
    return;
  }
  std::FILE* f = stream == Stream::Err ? stderr : stdout;
  std::fwrite(rendered.data(), 1, rendered.size(), f);
  std::fflush(f);
}

void set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex());
  current_sink() = std::move(sink);
}

}  // namespace belmo::util::log
