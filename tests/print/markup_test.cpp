#include "print/markup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace belmo::print {
namespace {

std::string sp(std::size_t n) { return std::string(n, ' '); }

struct RenderCase {
  std::vector<std::string> lines;
  std::int32_t width;
  std::string expected;
};

TEST(RenderTicketMarkup, WrapsAndFillsTheCellsOfEachLine) {
  const RenderCase cases[] = {
      // Centred in half the width on a "# " line, in the width less two on a bold line.
      {{"# <100-c>Orden #12</100-c>"}, 32, "#    Orden #12\n"},
      {{"**<100-c>Fecha: 14/12/2026 09:30</100-c>**"}, 32, "**   Fecha: 14/12/2026 09:30**\n"},
      // The width cell is filled before the full cell around it counts its text.
      {{"## <100><w=4>2</w> Pan</100>"}, 32, "## 2    Pan" + sp(24) + "\n"},
      // Lengths are bytes: 'Panadería La' is 13 and gets one space of centring.
      {{"# <100-c>Panadería La Esquina Dorada</100-c>"}, 32, "#  Panadería La\n#  Esquina Dorada\n"},
      // Width cells: empty, padded, cut.
      {{"<w=0>abc</w>", "<w=5>abc</w>", "<w=2>abc</w>"}, 32, "\nabc  \nab\n"},
      // A number past 32 bits, or digits of another script, mean the line width.
      {{"<w=99999999999>aaaa bbbb</w>"}, 8, "aaaa    \nbbbb    \n"},
      {{"<w=\u0663>abcd</w>"}, 8, "abcd    \n"},
      {{"<w=007>ab</w>|"}, 32, "ab     |\n"},
      // Not a width cell: printed as written.
      {{"<w=>x</w>", "<w=-3>x</w>", "<w=4 >x</w>"}, 32, "<w=>x</w>\n<w=-3>x</w>\n<w=4 >x</w>\n"},
      // Centring: d = 1 gives no leading space, d = 3 one; the odd space is not written.
      {{"<100-c>abcdefg</100-c>", "<100-c>abcde</100-c>"}, 8, "abcdefg\n abcde\n"},
      // A cell of only white space vanishes with its line; an empty one leaves the prefix.
      {{"<100-c>   </100-c>", "# <100-c></100-c>", "**<100-c></100-c>**"}, 32, "# \n****\n"},
      // Full cells pad to the room and never cut.
      {{"<100>abcdefgh</100>", "<100>abcdefghij</100>", "**<100>abcdef</100>**"}, 8,
       "abcdefgh\nabcdefghij\n**abcdef**\n"},
      // A bold line wrapped over several lines keeps its closing marker on the last one.
      {{"**<100-c>aaaa bbbb cccc</100-c>**"}, 10, "**  aaaa\n**  bbbb\n**  cccc**\n"},
      // Only the first kind present is wrapped; a centred cell beside a full cell is cut.
      {{"<100>x</100><100-c>abcd efgh ij</100-c>"}, 8, std::string("x").append(sp(7)) + "abcd efg\n"},
      // Side by side, and ordinary text between spans, stay on one line.
      {{"<w=3>a</w><w=3>b</w>", "<w=2>a</w>-<w=2>b</w>"}, 32, "a  b  \na -b \n"},
      // No prefix without the space, nor on a one-byte line.
      {{"#x<100-c>ab</100-c>", "##x<100-c>ab</100-c>", "#"}, 8, "#x   ab\n##x   ab\n#\n"},
      // A long word stands alone and is then cut to the room (16 on a "# " line).
      {{"# <100-c>de Supercalifragilistico</100-c>"}, 32, "#        de\n# Supercalifragili\n"},
      // Cuts never split a character: they move to its start.
      {{"<w=2>a\u00f1b</w>|", "# <100-c>aaaaaaaaaaaaaaa\u00f1</100-c>"}, 32, "a|\n# aaaaaaaaaaaaaaa\n"},
      // No span reaches across a line break inside a line.
      {{"a<100-c>b\nc</100-c>"}, 32, "a<100-c>b\nc</100-c>\n"},
      // Leftmost opening tag, first closing tag; an unclosed opening tag is text.
      {{"<100-c>x<100-c>y</100-c>"}, 20, "     x<100-c>y\n"},
      {{"<100>a</100> </100>"}, 4, "a    </100>\n"},
      // Empty lines and empty lists.
      {{""}, 32, "\n"},
      {{}, 32, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_ticket_markup(c.lines, c.width), c.expected) << (c.lines.empty() ? "" : c.lines.front());
  }
}

TEST(RenderTicketMarkup, HandlesVeryLongLines) {
  std::string words;
  for (int i = 0; i < 50000; ++i) words += "abc ";
  const std::string rendered = render_ticket_markup({"<100-c>" + words + "</100-c>"}, 32);
  // Eight words of three bytes fill 31 of the 32 columns (d = 1: no space).
  EXPECT_EQ(rendered.substr(0, 32), "abc abc abc abc abc abc abc abc\n");
  EXPECT_EQ(rendered.size(), 6250u * 32u);

  // Many opening tags without a closing tag are all text.
  std::string unclosed;
  for (int i = 0; i < 50000; ++i) unclosed += "<w=1>";
  EXPECT_EQ(render_ticket_markup({unclosed}, 32), unclosed + "\n");
}

TEST(RenderTicketMarkup, ReadsAWidthCellWiderThanAnyPaperAsTheLineWidth) {
  // A product name carrying a huge cell, as it lands in a kitchen ticket's line.
  const std::string kitchen_line = "## <100><w=4>2</w> Pan<w=999999999>x</w>     x</100>";
  const RenderCase cases[] = {
      {{"<w=999999999>ab</w>|"}, 8, "ab      |\n"},
      {{"<w=2147483647>ab</w>|"}, 8, "ab      |\n"},
      {{"<w=1025>a</w>|"}, 4, "a   |\n"},
      {{"<w=1024>a</w>|"}, 4, "a" + sp(1023) + "|\n"},
      {{kitchen_line}, 32, "## 2    Panx" + sp(36) + "x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_ticket_markup(c.lines, c.width), c.expected) << c.lines.front();
}

TEST(WrapTaggedText, SplitsAtUnicodeWhiteSpaceAndFillsUpToTheWidth) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(wrap_tagged_text("  ab\u00a0cd\u3000ef  ", 5, "[", "]"), (Lines{"[ab cd]", "[ef]"}));
  EXPECT_EQ(wrap_tagged_text("abcdefgh ij", 4, "<", ">"), (Lines{"<abcdefgh>", "<ij>"}));
  EXPECT_EQ(wrap_tagged_text(" \t\n", 4, "<", ">"), Lines{});
  EXPECT_EQ(wrap_tagged_text("a b", -1, "", ""), (Lines{"a", "b"}));
}

// Text from data keeps its line feeds, carriage returns and tabs and loses
// every other control byte: no ESC, GS or NUL of a note reaches the printer
// as a command, and widths count only what is printed.
TEST(PrintableText, KeepsLineFeedsAndLosesPrinterCommands) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::string printable;
  } cases[] = {
      {"abre\x1Bp\x00\x19\u00fa!"s, "abrep\u00fa!"},  // ESC p 0: the drawer pulse
      {"corta\x1DV\x00" "aqu\u00ed"s, "cortaVaqu\u00ed"},  // GS V 0: the cut
      {"a\x00" "b\x7F" "c\x01\x1F"s, "abc"},
      {"uno\ndos\r\ntres\n"s, "uno\ndos\r\ntres\n"},
      {"a\tb\vc\fd\re"s, "a\tb c d\re"},
      {"\r\r\n"s, "\r\r\n"},
      {"Caf\u00e9 \u20ac \u2713 <w=3>x</w> **"s, "Caf\u00e9 \u20ac \u2713 <w=3>x</w> **"},
      {""s, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_text(c.text), c.printable) << c.text;

  EXPECT_EQ(render_ticket_markup({"<100-c>ab\x1B" "p\x00\x19"s + "cd</100-c>", "# <100-c>x\x1DV\x00y</100-c>"s, "\n"},
                                 16),
            "     abpcd\n#   xVy\n\n\n");

  // 'a', CR, 'b' keeps its carriage return, and a tab is printed as a tab,
  // up to the printer's stream; in a wrapped cell both part words, as any
  // white space does.
  const std::string rendered = render_ticket_markup({"a\rb", "\tx\t<w=4>y\tz</w>", "<100-c>c\rd</100-c>"}, 16);
  EXPECT_EQ(rendered, "a\rb\n\tx\ty z \n      c d\n");
  EXPECT_EQ(ticket_stream(rendered), "\x1D\x7C\x04" "a\rb\n\tx\ty z \n      c d\n");
}

struct StreamCase {
  std::string content;
  std::string expected;  // after the stream start
};

TEST(TicketStream, TurnsPrefixesIntoModesAndTextIntoWindows1252) {
  const std::string start = "\x1D\x7C\x04";
  const StreamCase cases[] = {
      {"# A\n**B**\nc", std::string("\x1B\x21\x30" "A\x1B\x21\x00\n\x1B\x45\x01" "B\x1B\x45\x00\nc\n", 18)},
      {"**\n***", "**\n***\n"},
      {"****", std::string("\x1B\x45\x01\x1B\x45\x00\n", 7)},
      {"**abc", "**abc\n"},
      {"## ", std::string("\x1B\x21\x10\x1B\x21\x00\n", 7)},
      {"#x\n##x\n#", "#x\n##x\n#\n"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\rb", "a\rb\n"},
      {"\n\n", "\n\n"},
      {"\u20ac \u00f1 \u2713", "\x80 \xF1 &#10003;\n"},
      {"## \u00f1", std::string("\x1B\x21\x10\xF1\x1B\x21\x00\n", 8)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ticket_stream(c.content), start + c.expected) << c.content;
}

}  // namespace
}  // namespace belmo::print
