// Small lookups for the uploads and the credit-note refresh: the HTTP status
// inside a stored last error, and the sales whose credit-note status is not
// final. Pure functions: any thread. (The body of an order's "finish" upload
// is outbox::sale_payment_and_origin.)
#pragma once

#include "records/sale_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::sales {

// The status of a stored "HttpStatus(<n>, ...)" text: the part up to the
// first comma, trimmed, closing parentheses removed, read as an unsigned
// 16-bit decimal number (an optional leading "+"). None for anything else.
std::optional<std::uint16_t> http_status_from_error_text(std::string_view text);

// The ids, in list order, of the sales whose credit-note status is absent or
// anything but "issued".
std::vector<std::string> credit_note_refresh_ids(const std::vector<records::Sale>& sales);

}  // namespace belmo::sales
