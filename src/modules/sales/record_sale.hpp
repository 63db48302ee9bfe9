// The pieces of recording a sale (SaleRepository::insert_sale, defined in
// record_sale.cpp): the stored creation time, the item records of the upload
// payload and the payload itself. Pure functions: any thread.
#pragma once

#include "records/sale_create.hpp"
#include "records/sale_record.hpp"
#include "util/time.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::sales {

// The creation time a new sale or order is stored, answered and uploaded
// with: the caller's text unchanged (never parsed: the server and its other
// clients may read its offset), and `now` in the canonical UTC form when none
// is given. The windows of days compare a copy of it in the canonical form
// of its instant (util::comparable_rfc3339), stored beside it.
std::string stored_created_at(const std::optional<std::string>& given, util::Instant now);

// The payment method a new sale is uploaded with: the given one, or 0 when
// absent (the sales row keeps NULL then).
std::uint8_t stored_payment_method(const std::optional<std::uint8_t>& given);

// The `Sale` the outbox queues for a new sale (status 1, no order number, no
// invoice); item totals are unit price × quantity held at the largest 32-bit
// amount rather than wrapped.
records::Sale new_sale_record(const records::SaleCreate& sale, std::string_view sale_id, std::string_view created_at,
                              const std::vector<std::string>& item_ids);

}  // namespace belmo::sales
