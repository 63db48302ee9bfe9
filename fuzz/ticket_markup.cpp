// Fuzz target: the ticket markup renderer and the printer stream made from
// its text.
//
// The input's first byte is the paper width (a signed byte, so narrow,
// zero and negative widths are tried too); the rest are the markup lines,
// one per line feed. Properties: markup that is valid UTF-8 renders to valid
// UTF-8 (a cut never splits a character), and so does the word wrap; the
// rendered text, like any text made printable, holds no control character
// but the line feed, the carriage return and the tab.
#include "fuzz_check.hpp"

#include "print/markup.hpp"
#include "util/text.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace belmo;

namespace {

bool only_text_controls(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\r' && c != '\t') || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto width = static_cast<std::int32_t>(static_cast<std::int8_t>(data[0]));
  const std::string_view markup(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool utf8 = util::is_valid_utf8(markup);

  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from <= markup.size()) {
    const std::size_t end = markup.find('\n', from);
    if (end == std::string_view::npos) {
      lines.emplace_back(markup.substr(from));
      break;
    }
    lines.emplace_back(markup.substr(from, end - from));
    from = end + 1;
  }

  const std::string rendered = print::render_ticket_markup(lines, width);
  if (utf8) BELMO_FUZZ_CHECK(util::is_valid_utf8(rendered));
  BELMO_FUZZ_CHECK(only_text_controls(rendered));
  const std::string printable = print::printable_text(markup);
  BELMO_FUZZ_CHECK(only_text_controls(printable));
  if (utf8) BELMO_FUZZ_CHECK(util::is_valid_utf8(printable));
  (void)print::ticket_stream(rendered);
  (void)print::ticket_stream(markup);

  for (const auto& piece : print::wrap_tagged_text(markup, width, "<100>", "</100>")) {
    if (utf8) BELMO_FUZZ_CHECK(util::is_valid_utf8(piece));
  }
  return 0;
}
