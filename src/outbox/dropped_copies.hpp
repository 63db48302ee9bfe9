// Sales of charged orders and their dropped copies. Charging an order makes
// a sale whose id is "order-" followed by the order's id (compared byte for
// byte). When two tills charge the same order, the backend keeps one sale
// and answers the other till's upload as a duplicate (or refuses it with
// "ORDER_ALREADY_CHARGED"): that till's sale is a dropped copy. It is
// recorded once in dropped_sale_copies (a row is never removed), with what
// this till charged; its void is never uploaded, and the cashier is told to
// check the money received. When the server's sale of the order arrives, the
// local sale becomes it whole (sync/apply/sale.cpp), and the copy's row still
// says what was charged here. A server's sale that a pull read before the
// answer, with no device named, waits parked until the answer says whose it
// is: recording the copy wakes it and asks for a pull, which takes it.
//
// Our own second upload of a sale the server already holds from us (a slow
// direct create overtaken, a reply lost) is also answered "duplicated": it
// is not a copy of another till's sale, and raises no alarm.
//
// Everything runs on the caller's thread and connection, except
// `is_dropped_sale_copy`, which opens its own. Nothing here fails its
// caller: database failures are logged.
#pragma once

#include "db/connection.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace belmo::outbox {

inline constexpr std::string_view ORDER_SALE_PREFIX = "order-";

// The order id of an "order-" sale id longer than the prefix; none otherwise.
std::optional<std::string> order_id_of_sale(std::string_view sale_id);

// A sale payload whose "order-" id has no "orderId" key gets one (compact
// JSON, keys ascending); every other text comes back byte for byte.
std::string add_order_id_from_id_prefix(std::string_view payload);

// A single sale upload's reply (or its "result" object) with "outcome"
// "duplicated": its "orderId" when a string, else the empty text. None
// otherwise.
std::optional<std::string> duplicated_order_id(const nlohmann::json& reply);

// For "order-" sales only: removes the queued voids of the sale and records
// it (the first record stays). Order id none or empty: NULL. The sale's
// parked CREATE events are woken, and a pull asked for when there were any.
void record_dropped_sale_copy(db::Connection& connection, std::string_view sale_id,
                              std::optional<std::string_view> order_id);

// What this till charged for a copy stays on its row: the sale's lines as
// they stand when it is first recorded ("charged_items", a JSON array of
// {productId, productName, productUnitPrice, quantity, totalPrice}, and
// "charged_total"), for the cashier's check of the money received once the
// sale itself takes the server's items. `record_dropped_sale_copy` keeps
// them; `keep_charged_copy` records the copy and keeps them inside the
// caller's transaction, its failure the caller's. Lines once kept stay.
std::expected<void, db::DbError> keep_charged_copy(db::Connection& connection, std::string_view sale_id,
                                                   std::optional<std::string_view> order_id);

// Every recorded sale id; empty on any database error.
std::unordered_set<std::string> dropped_sale_ids(db::Connection& connection);

// Whether the sale is a recorded copy (its queued voids removed then); false
// when the database cannot be opened.
bool is_dropped_sale_copy(std::string_view sale_id);

// The "sale-duplicate-dropped" payload.
struct SaleDuplicateDroppedEvent {
  std::string sale_id;
  std::string order_id;
  std::string message;
  std::optional<std::string> business_id;
  friend bool operator==(const SaleDuplicateDroppedEvent&, const SaleDuplicateDroppedEvent&) = default;
};
// {"saleId", "orderId", "message", "businessId" (null when none)}.
nlohmann::ordered_json sale_duplicate_dropped_event_json(const SaleDuplicateDroppedEvent& event);

// Who holds the sale the server answered "duplicated" for.
enum class DuplicateOrigin {
  OtherTill,         // another till charged the order first: a dropped copy
  OwnEarlierUpload,  // this till had already sent this sale: not a copy
};

// Tells the cashier about a dropped copy of an "order-" sale: the yellow
// "[ventas] ..." line and, once the application is up, the event. The order
// label is "#" + its order number when the connection finds one. Nothing for
// any other sale, and nothing for OwnEarlierUpload.
void notify_sale_duplicate_dropped(db::Connection* connection, std::string_view sale_id,
                                   std::optional<std::string_view> order_id,
                                   DuplicateOrigin origin = DuplicateOrigin::OtherTill);

// What an uploader does with a "duplicated" answer: for OtherTill it records
// the copy and tells the cashier; for OwnEarlierUpload the sale is ours on
// the server, so nothing is recorded (its void must still be uploaded) and
// nobody is alarmed.
void handle_duplicated_sale(db::Connection& connection, std::string_view sale_id,
                            std::optional<std::string_view> order_id, DuplicateOrigin origin);

}  // namespace belmo::outbox
