// The text a stored sale payload takes in the "sales/batch" body, written
// from the stored text itself. The body has always carried each payload as
// its parsed value written back compactly: keys of every object in
// ascending byte order, no whitespace, texts escaped the library's way.
// A stored payload is nearly always that text already but for the order of
// its keys (a sale is stored in its record's declared order), so it is
// checked and copied here, its objects' members put in order, without
// building a JSON value. What this cannot vouch for byte for byte (a float,
// whitespace, an escape the writer would not make, a repeated or escaped key,
// text that is not UTF-8, a value nested very deep, text that is not JSON)
// is left to the caller, who parses and writes it as before.
//
// Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace belmo::outbox {

// What the top level of a spliced payload holds, for the caller's own
// checks: its "id" when it is a text written without escapes (a text with
// escapes is only flagged), and whether it has an "orderId".
struct SplicedPayload {
  std::optional<std::string_view> id;  // a view into the stored text
  bool id_escaped = false;
  bool has_order_id = false;
};

// Appends to `out` the compact, key-sorted text of `stored` and describes its
// top level; none, with `out` as it was, when the text is not one this
// writes byte for byte as the parse and the compact dump would.
std::optional<SplicedPayload> append_sorted_payload(std::string& out, std::string_view stored);

}  // namespace belmo::outbox
