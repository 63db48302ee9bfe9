#include "http/header_map.hpp"

namespace belmo::http {

bool is_valid_header_value(std::string_view value) {
  for (const char c : value) {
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
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

std::optional<std::string> HeaderMap::get(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (header_name_equals(entry.first, name)) return entry.second;
  }
  return std::nullopt;
}

std::optional<std::string> ReplyHeaders::get(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (header_name_equals(entry.first, name)) return entry.second;
  }
  return std::nullopt;
}

}  // namespace belmo::http
