/*
 * Works on values already in memory: one function recovers the HTTP status from a stored error
 * text, the other picks the sales whose credit-note status may still change.
 */
#include "modules/sales/lookups.hpp"

#include <cstdint>

namespace belmo::sales {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::uint16_t> http_status_from_error_text(std::string_view text) {
  constexpr std::string_view prefix = "HttpStatus(";
  if (text.size() <= 10 || !text.starts_with(prefix)) return std::nullopt;
  std::string_view rest = text.substr(prefix.size());
  // Without a comma, find gives npos and the whole rest is kept: "HttpStatus(404)" becomes "404)",
  // and the loop below drops the parenthesis.
  rest = trim(rest.substr(0, rest.find(',')));
  while (!rest.empty() && rest.back() == ')') rest.remove_suffix(1);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next multiplication and
    // cannot overflow 32 bits; "65536" gives none.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::vector<std::string> credit_note_refresh_ids(const std::vector<records::Sale>& sales) {
  std::vector<std::string> out;
  for (const auto& sale : sales) {
    if (!sale.credit_note_status || *sale.credit_note_status != "issued") out.push_back(sale.id);
  }
  return out;
}

}  // namespace belmo::sales
