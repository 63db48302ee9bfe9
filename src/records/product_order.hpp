// The order of the product list. The repository reads the products ordered
// by the text of their code; this ordering then puts the products without a
// numeric code first, in that text order, followed by the numeric codes in
// numeric order (2 before 10). Products whose codes have the same value keep
// their text order ("07" before "7").
//
// Pure functions: any thread; nothing fails, logs or throws.
#pragma once

#include "records/catalog.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace belmo::records {

// The code read as a 32-bit signed decimal integer (an optional "+" or "-"
// followed by digits and nothing else); an absent code, or one that is not
// such an integer or is out of range, gives the smallest 32-bit value.
std::int32_t product_code_key(const std::optional<std::string>& code);

// Whether `a` sorts before `b`: a strict weak order on the code keys, to be
// used with a stable sort.
bool product_code_order(const Product& a, const Product& b);

// A stable sort of the products by `product_code_order`.
void sort_products_by_code(std::vector<Product>& products);

}  // namespace belmo::records
