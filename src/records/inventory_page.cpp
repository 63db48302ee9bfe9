/*
 * Lays out the stock movement page for the json layer and classifies where a movement came from.
 * The origin of a StockMovementEntry is plain text, and movement_origin supplies the four words it
 * may hold; the entries then sit in the result list of a StockMovementsPage.
 */
#include "records/inventory_page.hpp"

#include <nlohmann/json.hpp>

namespace belmo::records {

using json::field;
using json::Optional;
using json::RecordDesc;

// The comparison is exact and case-sensitive, so "Sale" or an empty text gives "manual". It
// returns its own literals instead of the argument, so the result stays valid after the caller's
// buffer is gone.
std::string_view movement_origin(std::optional<std::string_view> ref_type) {
  if (ref_type) {
    if (*ref_type == "sale") return "sale";
    if (*ref_type == "purchase") return "purchase";
    if (*ref_type == "sale_void") return "sale_void";
  }
  return "manual";
}

// Both note and refused_at may be none, but only refused_at has OmitWhenNone: a missing note is
// written as null, while a missing refusal leaves no key.
const RecordDesc& json_record_of(const StockMovementEntry*) {
  using S = StockMovementEntry;
  static const RecordDesc desc{"StockMovementEntry",
                               {
                                   field<&S::id>("id", "id"),
                                   field<&S::ingredient_id>("ingredientId", "ingredient_id"),
                                   field<&S::ingredient_name>("ingredientName", "ingredient_name"),
                                   field<&S::unit>("unit", "unit"),
                                   field<&S::type>("type", "type"),
                                   field<&S::quantity>("quantity", "quantity"),
                                   field<&S::note>("note", "note", Optional),
                                   field<&S::origin>("origin", "origin"),
                                   field<&S::created_at>("createdAt", "created_at"),
                                   field<&S::refused_at>("refusedAt", "refused_at", json::Defaulted,
                                                         json::OmitWhenNone),
                               }};
  return desc;
}

// The cursor and has_more are independent fields here, and neither is derived from the other;
// whoever fills the page sets both.
const RecordDesc& json_record_of(const StockMovementsPage*) {
  using P = StockMovementsPage;
  static const RecordDesc desc{"StockMovementsPage",
                               {
                                   field<&P::result>("result", "result"),
                                   field<&P::next_cursor>("nextCursor", "next_cursor", Optional),
                                   field<&P::has_more>("hasMore", "has_more"),
                               }};
  return desc;
}

}  // namespace belmo::records
