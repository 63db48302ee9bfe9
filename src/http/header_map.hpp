// HeaderMap: the request headers of one request, in insertion order, with
// names compared without regard to ASCII case (inserting a name again
// replaces its value in place). ReplyHeaders: the headers of a reply, every
// value kept, looked up by name without regard to case (the first value
// counts).
//
// Plain values; use each from one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace belmo::http {

// Whether `value` may stand as an HTTP header value: every byte a tab, or in
// 0x20..0x7E, or in 0x80..0xFF. The empty text is valid.
bool is_valid_header_value(std::string_view value);

bool header_name_equals(std::string_view a, std::string_view b);

class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  void insert(std::string name, std::string value);
  bool remove(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;
  // The value under `name` in place; null when there is none.
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

class ReplyHeaders {
 public:
  void add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  void clear() { entries_.clear(); }
  void reserve(std::size_t count) { entries_.reserve(count); }
  // The first value under `name`.
  std::optional<std::string> get(std::string_view name) const;
  // The same in place; null when there is none.
  const std::string* find(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace belmo::http
