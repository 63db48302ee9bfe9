// The queue's conditions that queries over other tables embed, as SQL text,
// so that the queue's table is named in this layer alone while the caller's
// query stays one statement (one cached statement, one snapshot).
//
// Each is a complete SELECT, to be placed inside the caller's EXISTS (...),
// NOT EXISTS (...) or IN (...). The correlated ones name the outer columns
// they compare with; the caller's query must give those names.
#pragma once

#include <string_view>

namespace belmo::outbox::subquery {

// The ids of the expenses whose create is queued, dead or live.
inline constexpr std::string_view EXPENSE_CREATE_IDS =
    "SELECT entity_id FROM outbox WHERE entity = 'expense' AND op = 'create'";

// Any row, dead or live, of the order `orders.id`.
inline constexpr std::string_view ROW_OF_ORDERS_ID =
    "SELECT 1 FROM outbox WHERE outbox.entity = 'order' AND outbox.entity_id = orders.id";

// The live create of the sale `s.id`.
inline constexpr std::string_view LIVE_CREATE_OF_SALE_S_ID =
    "SELECT 1 FROM outbox o WHERE o.entity = 'sale' AND o.entity_id = s.id AND o.op = 'create' AND o.dead_at IS NULL";

// A dead row of the entity `d.entity`, `d.entity_id`.
inline constexpr std::string_view DEAD_ROW_OF_D_ENTITY =
    "SELECT 1 FROM outbox o\n"
    "    WHERE o.entity = d.entity AND o.entity_id = d.entity_id\n"
    "    AND o.dead_at IS NOT NULL";

// A live row of the entity `d.entity`, `d.entity_id`.
inline constexpr std::string_view LIVE_ROW_OF_D_ENTITY =
    "SELECT 1 FROM outbox o\n"
    "  WHERE o.entity = d.entity AND o.entity_id = d.entity_id\n"
    "  AND o.dead_at IS NULL";

}  // namespace belmo::outbox::subquery
