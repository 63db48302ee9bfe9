// The ticket markup and the ESC/POS stream of a finished ticket.
//
// Every ticket is written as markup lines: an optional prefix ("# " double
// size, "## " double height, "**" bold) and three kinds of tagged cells,
// "<w=N>…</w>" (N bytes wide), "<100>…</100>" (padded to the line) and
// "<100-c>…</100-c>" (centred). `render_ticket_markup` wraps and fills the
// cells for a paper of a given number of columns and keeps the prefixes;
// `ticket_stream` then turns the prefixes into printer modes and the text
// into windows-1252. Widths, lengths and cuts are counted in bytes of UTF-8;
// a cut never splits a character (it moves to the character's start).
//
// Pure functions, no state, no failure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::print {

// Text from data as a ticket takes it: no byte of it may start a printer
// command (ESC, GS, the drawer pulse or the cut of a note). The C0 control
// characters and DEL are removed, except the line feed, the carriage return
// and the tab, which are kept as text (the stream ends a line at the line
// feed, with a carriage return just before it); vertical tab and form feed,
// which the word wrap counts as white space, become a space. Everything else
// is kept as it is.
std::string printable_text(std::string_view text);

// The text of the ticket: every output line followed by "\n". Each line is
// made printable (`printable_text`) before it is rendered, so widths and
// centring count only what is printed.
std::string render_ticket_markup(std::vector<std::string> lines, std::int32_t width);

// The word wrap of the renderer: the words of `text` (split at runs of
// Unicode White_Space) gathered into lines of at most `width` bytes, each
// returned as open_tag + words + close_tag. A word longer than the width
// stands alone on its line; a text without words gives no lines.
std::vector<std::string> wrap_tagged_text(std::string_view text, std::int32_t width, std::string_view open_tag,
                                          std::string_view close_tag);

// The ESC/POS bytes of a ticket's text as one block: the stream start
// 1D 7C 04, then each line in its mode and windows-1252, each followed by 0A.
std::string ticket_stream(std::string_view content);

}  // namespace belmo::print
