/*
 * Sorts products by the number written in their code. Each code becomes a 32-bit key, with one
 * shared lowest key for codes that give no number, and a stable sort on the keys leaves equal ones
 * in their incoming order. That is why the caller's text ordering has to be done first.
 */
#include "records/product_order.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

namespace belmo::records {

namespace {

constexpr std::int32_t kNoNumericCode = std::numeric_limits<std::int32_t>::min();

// The emptiness test is needed because `all_of` is true for an empty range: without it "" and a
// lone "-" would pass as digits.
bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::int32_t product_code_key(const std::optional<std::string>& code) {
  if (!code) return kNoNumericCode;
  std::string_view text = *code;
  // from_chars takes a leading "-" but not a "+"; the digits are checked here
  // so that it sees nothing it would read differently.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!all_ascii_digits(digits)) return kNoNumericCode;
  // "+07" becomes "07" and reads as 7; a "-" stays, since `from_chars` needs it for the sign.
  // `front()` has a character to read because the digit check above rejected empty text.
  if (text.front() == '+') text.remove_prefix(1);
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone don't prove a fit: "2147483648" is one past the largest value, so `from_chars`
  // reports an error and the code counts as non-numeric.
  if (error != std::errc{} || end != text.data() + text.size()) return kNoNumericCode;
  return value;
}

bool product_code_order(const Product& a, const Product& b) { return product_code_key(a.code) < product_code_key(b.code); }

void sort_products_by_code(std::vector<Product>& products) {
  // One key per product, computed once, carried with its position.
  std::vector<std::pair<std::int32_t, std::size_t>> keys;
  keys.reserve(products.size());
  for (std::size_t i = 0; i < products.size(); ++i) keys.emplace_back(product_code_key(products[i].code), i);
  // Only the key is compared, so ties rest on stability. Codes "10", "abc", "2" come out as "abc",
  // "2", "10".
  std::stable_sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<Product> sorted;
  sorted.reserve(products.size());
  // Each index occurs once in `keys`, so no product is moved from twice.
  for (const auto& [key, index] : keys) sorted.push_back(std::move(products[index]));
  products = std::move(sorted);
}

}  // namespace belmo::records
