// The sales-side bookkeeping the outbox does when it uploads sales, sale
// voids and order finishes: the synced mark, the first send time and the
// stock counted on the server meanwhile, the lookup and request form of a
// void, and the body that finishes an order on the server. Plain SQL on the
// open business's database.sqlite (sales.sqlite for the history).
//
// Blocking; call from a task thread. The functions that take a connection
// use it on the caller's thread and leave its transactions to the caller;
// the others open their own and report their failures on the console.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"
#include "http/command_error.hpp"
#include "util/time.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::outbox {

// The current time in the sale's synced_at.
std::expected<void, http::CommandError> mark_sale_synced(const db::SharedPool& pool, std::string_view sale_id);
// The same on the caller's connection (inside its transaction, if any).
std::expected<void, http::CommandError> mark_sale_synced(db::Connection& connection, std::string_view sale_id);

// Stamps `at` as the first send time of the sales' stock effects that have
// none yet.
std::expected<void, db::DbError> set_first_sent_at(db::Connection& connection, const std::vector<std::string>& sale_ids,
                                                   util::Instant at);

// What a reply gives under "stockSkippedByCount" (of the reply, or of its
// "result" when it has one): ingredient id -> quantity. Nothing when absent.
std::optional<nlohmann::json> stock_skipped_by_count_of(const nlohmann::json& reply);

// Moves the ingredients the server did not deduct (an object ingredient id ->
// quantity) out of the sale's stock-effect lines into its server
// ingredients, in one transaction on a connection of its own. Reports on the
// console; an empty or non-object value does nothing.
void note_stock_skipped_by_count(std::string_view sale_id, const nlohmann::json& skipped);

// Settles the sale's pending re-deductions (count_pending_rededucts): with a
// receipt time, each line whose count was received before it (the time moved
// to the server's clock by `skew`) is deducted from the ingredient; without
// one nothing is. The sale's lines are deleted either way; one transaction.
// Gives the quantity deducted, rounded to 6 decimals.
std::expected<double, db::DbError> apply_count_rededucts(db::Connection& connection, std::string_view sale_id,
                                                         std::optional<util::Instant> received_at,
                                                         std::chrono::milliseconds skew);

// apply_count_rededucts on a pooled connection for a sale the server accepted
// now (the current time as receipt time), with its own console lines.
void resolve_count_rededucts(std::string_view sale_id);

// The fields of a sale that decide how its void is made and sent. Both
// files hold them under the same names.
struct SaleForVoid {
  std::int64_t status = 1;  // 1 active, 0 voided here, 2 voided by the server
  std::optional<std::string> created_at;
  std::optional<std::string> electronic_invoice_id;
  bool invoiced_hint = false;

  bool invoiced() const { return electronic_invoice_id.has_value() || invoiced_hint; }
};

// The sale's void fields in the sales table of `pool`'s file (the hot table
// of database.sqlite or the history's): none when the file lacks the sale,
// a NULL status read as 1. The void command and the void's upload both read
// a sale through it, the hot table first.
std::expected<std::optional<SaleForVoid>, db::DbError> find_sale_for_void(const db::SharedPool& pool,
                                                                         std::string_view sale_id);

// The sale in database.sqlite, else in sales.sqlite; a failing read is
// printed and counts as not found.
std::optional<SaleForVoid> lookup_sale_for_void(std::string_view sale_id);

// The query ("" or "?restoreStock=..&voidedAt=..") and the JSON body (only
// when the payload says whether stock is restored) of a sale void.
struct SaleVoidRequest {
  std::string query;
  std::optional<std::string> body;
};
SaleVoidRequest sale_void_request(const nlohmann::json& payload);

// The body that finishes order `order_id` on the server: the payload as it is
// when it names a non-empty "saleId"; otherwise {"paymentMethod","saleId"}
// for the order's own sale ("order-" + id) when this till holds it, in
// `connection`'s hot table or archived in the history: the stored method
// when it is 0 to 255, else 0; a sale listed only in own_order_sales goes
// with 0. {} when this till knows no such sale. A history that cannot be
// opened or read fails it.
std::expected<nlohmann::json, db::DbError> sale_payment_and_origin(std::string_view order_id,
                                                                   const nlohmann::json& payload,
                                                                   db::Connection& connection);

}  // namespace belmo::outbox
