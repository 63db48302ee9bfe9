// The console log: one line per message, Spanish text in the colour of its
// kind, red and yellow lines on standard error and the others on standard
// output. Every part of the system writes through here, from any thread; a
// line is written whole, never interleaved with another.
//
// Never pass a token, refresh token, password, PIN or client secret.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace belmo::util::log {

enum class Stream { Out, Err };
enum class Color { None, Red, Yellow, Green, Cyan, Magenta, Grey };

// Writes `text` as one line: the colour's escape sequence, the text with its
// control characters escaped ("\n", "\r", "\t", "\0", "\u{1b}"…), the
// reset sequence and a line end. No sequences for Color::None, and none on a
// stream that is not a terminal or when NO_COLOR is set; a sink always gets
// them.
void line(Stream stream, Color color, std::string_view text);

// Whether `line` colours what it writes to the stream itself (no sink):
// only when it is a terminal and NO_COLOR is not set. For a writer that
// bypasses `line` (the last-resort report of an exception, when no line can
// be built) and must decide the same way.
bool colours_for(Stream stream) noexcept;

// The formatted line as `line` hands it to a sink (colours included), for
// tests and callers that need the bytes.
std::string render(Color color, std::string_view text);

// `text` with its control characters escaped as `line` writes them.
std::string visible(std::string_view text);

// `visible(text)` with the characters that make a terminal reorder or break
// the text around them also escaped ("\u{202e}"): the bidirectional
// controls U+061C, U+200E, U+200F, U+202A–U+202E and U+2066–U+2069, and the
// line and paragraph separators U+2028 and U+2029. For a value from outside
// (a business id, a folder named after one) placed in a line, so that it
// cannot make the rest of the line read otherwise than it was written.
std::string visible_outside_text(std::string_view text);

inline void error(std::string_view text) { line(Stream::Err, Color::Red, text); }
inline void warn(std::string_view text) { line(Stream::Err, Color::Yellow, text); }
inline void success(std::string_view text) { line(Stream::Out, Color::Green, text); }
inline void notice(std::string_view text) { line(Stream::Out, Color::Cyan, text); }
inline void idle(std::string_view text) { line(Stream::Out, Color::Grey, text); }
inline void magenta(std::string_view text) { line(Stream::Out, Color::Magenta, text); }
inline void plain(std::string_view text) { line(Stream::Out, Color::None, text); }

template <class... A>
void error(fmt::format_string<A...> f, A&&... a) { error(std::string_view(fmt::format(f, std::forward<A>(a)...))); }
template <class... A>
void warn(fmt::format_string<A...> f, A&&... a) { warn(std::string_view(fmt::format(f, std::forward<A>(a)...))); }
template <class... A>
void success(fmt::format_string<A...> f, A&&... a) { success(std::string_view(fmt::format(f, std::forward<A>(a)...))); }
template <class... A>
void notice(fmt::format_string<A...> f, A&&... a) { notice(std::string_view(fmt::format(f, std::forward<A>(a)...))); }
template <class... A>
void idle(fmt::format_string<A...> f, A&&... a) { idle(std::string_view(fmt::format(f, std::forward<A>(a)...))); }
template <class... A>
void magenta(fmt::format_string<A...> f, A&&... a) { magenta(std::string_view(fmt::format(f, std::forward<A>(a)...))); }
template <class... A>
void plain(fmt::format_string<A...> f, A&&... a) { plain(std::string_view(fmt::format(f, std::forward<A>(a)...))); }
// A line of any colour on standard output (a yellow note that is no error).
template <class... A>
void out(Color color, fmt::format_string<A...> f, A&&... a) {
  line(Stream::Out, color, fmt::format(f, std::forward<A>(a)...));
}

// Where lines go. The default writes to stdout/stderr; tests install a sink
// that captures them. The sink receives the whole rendered line, line end
// included. Passing an empty function restores the default.
using Sink = std::function<void(Stream, std::string_view rendered)>;
void set_sink(Sink sink);

// Every line goes to standard error from now on, whatever its stream: for a
// process whose standard output carries something else.
void send_everything_to_stderr();

}  // namespace belmo::util::log
