// The raw rows of an embedded file table and the slot plan that finds them.
// The build's embedding tool writes the program's table with these types and
// the same slot plan; EmbeddedAssetStore (embedded_assets.hpp) reads it.
// Header-only and dependency-free so the host tool can include it. Pure
// data and functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace belmo::shell {

// One file: its key ("/index.html", "/app.js") and its Brotli stream.
struct AssetEntry {
  std::string_view key;
  std::span<const unsigned char> value;
};

enum class ScriptHashKind { Script, Style };

// "'sha256-" + the Base64 SHA-256 digest of a script's content + "'".
struct ScriptHash {
  ScriptHashKind kind = ScriptHashKind::Script;
  std::string_view value;
};

// FNV-1a, 64 bits, over the key's bytes.
constexpr std::uint64_t asset_key_hash(std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// An open-addressing slot table for `keys`: a power-of-two size at least
// twice the key count; each slot holds a row index plus one (0 = empty),
// placed at the key's hash and the next free slot after it. A lookup probes
// from the same slot until it meets its key or an empty slot.
inline std::vector<std::uint32_t> plan_asset_slots(const std::vector<std::string_view>& keys) {
  std::size_t size = 2;
  while (size < keys.size() * 2) size *= 2;
  std::vector<std::uint32_t> slots(size, 0);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::size_t s = static_cast<std::size_t>(asset_key_hash(keys[i])) & (size - 1);
    while (slots[s] != 0) s = (s + 1) & (size - 1);
    slots[s] = static_cast<std::uint32_t>(i + 1);
  }
  return slots;
}

}  // namespace belmo::shell
