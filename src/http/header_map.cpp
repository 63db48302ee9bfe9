/*
 * Checks header values and keeps headers in plain vectors searched from the front, which suits the
 * few headers of a message and preserves their order. Both lookup classes share one name
 * comparison.
 */
#include "http/header_map.hpp"

#include <cstdint>
#include <cstring>

namespace belmo::http {

bool is_valid_header_value(std::string_view value) {
  // Eight bytes at a time while none is below a blank or DEL (a token, a
  // device id): only a word that holds one is looked at byte by byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  // A byte's high bit ends up set when the byte is below 0x20 or is DEL: 0x09 - 0x20 gives 0xE9,
  // while 'A' gives 0x21. The & ~w keeps bytes from 0x80 up out of it. A borrow can mark a
  // neighbour too, but only beside a real hit, and the loop below decides.
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, value.data() + i, sizeof w);
    const std::uint64_t del = w ^ (kOnes * 0x7F);
    if ((((w - kOnes * 0x20) & ~w) | ((del - kOnes) & ~del)) & kHighs) break;
  }
  // Covers the word that stopped the loop and all after it, or just the last bytes, fewer than
  // eight.
  for (const char c : value.substr(i)) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0x09) continue;
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A replaced entry keeps the spelling of its first name as well as its place.
void HeaderMap::insert(std::string name, std::string value) {
  for (auto& entry : entries_) {
    if (header_name_equals(entry.first, name)) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(name), std::move(value));
}

bool HeaderMap::remove(std::string_view name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (header_name_equals(it->first, name)) {
      // One erase is enough, since insert never stores a name twice.
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

std::optional<std::string> HeaderMap::get(std::string_view name) const {
  if (const std::string* value = find(name)) return *value;
  return std::nullopt;
}

// The pointer goes into the vector, so a later insert or remove may leave it dangling.
const std::string* HeaderMap::find(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (header_name_equals(entry.first, name)) return &entry.second;
  }
  return nullptr;
}

std::optional<std::string> ReplyHeaders::get(std::string_view name) const {
  if (const std::string* value = find(name)) return *value;
  return std::nullopt;
}

const std::string* ReplyHeaders::find(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (header_name_equals(entry.first, name)) return &entry.second;
  }
  return nullptr;
}

}  // namespace belmo::http
