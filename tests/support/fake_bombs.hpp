// Compressed bodies that expand far beyond their size on the wire, for the
// fake backend's scripted replies (ScriptBuilder::bomb): a client that
// decodes such a body whole holds all of it.
//
// Thread-safe; each body is made once per process and kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace belmo::support {

enum class Bomb { Gzip, Brotli, Zstd };

// `expanded` blanks (0x20, white space to a JSON reader) encoded in `kind`.
const std::string& bomb_body(Bomb kind, std::size_t expanded);

// The Content-Encoding that names it ("gzip", "br", "zstd").
std::string_view bomb_encoding(Bomb kind);

// The gzip form (RFC 1952) of `head`, then `piece` `count` times, then
// `tail`, made a piece at a time: "[" + "{}," x 10,000,000 + "{}]" is about
// 30 KB, and the 30 MiB it expands to are never held.
std::string gzip_repeated(std::string_view head, std::string_view piece, std::size_t count, std::string_view tail);

}  // namespace belmo::support
