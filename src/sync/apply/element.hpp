// The per-module appliers of remote events: `apply_element_event` hands one
// event to the applier of its module, which writes the change into the open
// business's local data through the same services the commands use. The
// caller (the version guard, the pipeline, the healing of a missing entity)
// runs it with outbox writes suppressed.
//
// Every applier answers success or a CommandError; an event type its module
// does not handle is printed ("Evento no manejado en " and the module's
// source name) and counts as success. Running an applier twice on the same
// event leaves the state of one run: a crash between the applier and the
// ledger row replays the page.
//
// Blocking; runs in the task of a sync pass, inside its business scope, one
// event at a time.
#pragma once

#include "http/command_error.hpp"

#include <expected>
#include <string_view>

namespace belmo::records {
struct Event;
}
namespace belmo::db {
class Connection;
}

namespace belmo::sync {

using ApplyResult = std::expected<void, http::CommandError>;

// The id prefix of the sale a till writes when it closes an order: "order-"
// followed by the order's id.
inline constexpr std::string_view kOrderSalePrefix = "order-";

// The failure of an applier whose event or local data does not read.
inline std::unexpected<http::CommandError> parse_error() { return std::unexpected(http::CommandError::parse_error()); }

// The dispatch by module (unknown modules: success, nothing written). A
// record whose change took effect is then given back to the records stored
// without it before it arrived (see dropped_references.hpp).
ApplyResult apply_element_event(const records::Event& event);

// One applier per module (src/sync/apply/<module>.cpp).
ApplyResult apply_product_event(const records::Event& event);
ApplyResult apply_category_event(const records::Event& event);
ApplyResult apply_zone_event(const records::Event& event);
ApplyResult apply_table_event(const records::Event& event);
ApplyResult apply_order_event(const records::Event& event);
// The server refused this till's edit of an order it had charged: the local
// order takes the server's items (and its closing, when the server closed it)
// with outbox writes suppressed, printing nothing. An order gone here or on
// the server is left as it is; a failed read of the server passes on.
ApplyResult take_charged_order_from_server(std::string_view order_id);
ApplyResult apply_sale_event(const records::Event& event);
ApplyResult apply_stock_movement_event(const records::Event& event);
ApplyResult apply_ingredient_event(const records::Event& event);
ApplyResult apply_recipe_event(const records::Event& event);
ApplyResult apply_customer_event(const records::Event& event);
ApplyResult apply_supplier_event(const records::Event& event);
ApplyResult apply_expense_event(const records::Event& event);
ApplyResult apply_company_event(const records::Event& event);

// The recipe a RECIPE change states, noted at the change's seq as the one
// the sales after it in the server's order deduct by: every such change,
// this till's own ones and those it waits to apply included. A change that
// does not read, or has no seq, notes nothing; a failure is printed.
void note_recipe_place(db::Connection& connection, const records::Event& event);

// The product applier on the pull page's connection: its writes are
// savepoints inside the page's transaction (outbox writes suppressed by the
// caller, as for the others).
ApplyResult apply_product_event_on(db::Connection& connection, const records::Event& event);

}  // namespace belmo::sync
