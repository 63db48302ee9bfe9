// The day view's list written as the text of its reply straight from the
// rows: one statement joins the window's archived sales with their lines,
// newest sale first and each sale's lines in the order they were stored, and
// every row is written into one buffer as it is stepped, with no record and
// no JSON value built. The text is the one `json::to_json_array_text` gives
// for the list `SaleHistoryRepository::history_day_sales` reads.
//
// It takes only rows the record path would read without a fault: a cell of
// another storage class than its field's, an integer out of its field's
// range, text that is not UTF-8 or a destination that is none of the three
// gives no text at all, and so does a failed statement; the record path then
// reads the day again and reports what it finds, as it always did.
//
// Plain data and functions; on the thread that owns the connection.
#pragma once

#include "records/sale_record.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace belmo::db {
class Connection;
}  // namespace belmo::db

namespace belmo::history {

struct DayText {
  std::string json;  // "[...]"
  std::size_t sale_count = 0;
  // The voided sales (status 0 or 2) in list order, without their lines: the
  // members the credit-note refresh reads and writes (id, status, invoice,
  // credit-note state).
  std::vector<records::Sale> voided;
  // Where each voided sale's credit-note members stand in `json`: the bytes
  // [first, second) just before its closing brace (empty while it has none).
  std::vector<std::pair<std::size_t, std::size_t>> voided_tails;
};

// The sales created in [from, to) (stored UTC texts) with their lines, as
// above; none when the rows do not all read or the statement fails.
std::optional<DayText> write_day_text(db::Connection& connection, std::string_view from, std::string_view to);

// Writes the credit-note members of `day.voided` into `day.json` in place of
// those it was written with. False, changing nothing, when a member is not
// UTF-8 (the record path writes such a list its own way).
bool rewrite_credit_notes(DayText& day);

}  // namespace belmo::history
