/*
 * Runs one fixed SQL statement per function on sale_stock_effects or count_pending_rededucts, with
 * the arguments bound in the order of the question marks. A row's state lies in source,
 * restored_at and outcome: it is open while restored_at is NULL, and each closing statement sets
 * restored_at and outcome together. A statement that needs a certain state tests it in its WHERE
 * clause, so a row in another state is left alone and the count is 0, not an error. No function
 * begins a transaction; a caller whose steps must hold together brings its own.
 */
#include "db/sale_effects.hpp"

#include "db/connection.hpp"

namespace belmo::db::sale_effects {

// OR IGNORE turns a clash with the sale's existing row into a count of 0, so a caller that must
// know whether the effect was written has to look at the count, not only at the error.
Changed insert_recorded(Connection& c, std::string_view sale_id, std::string_view lines, std::string_view source,
                        std::string_view deducted_at, std::string_view server_ingredients) {
  return c.execute_with(
      "INSERT OR IGNORE INTO sale_stock_effects (sale_id, lines, source, deducted_at, server_ingredients) "
      "VALUES (?, ?, ?, ?, ?)",
      sale_id, lines, source, deducted_at, server_ingredients);
}

// With a stamp given here, a later stamp_first_sent finds the column filled and changes nothing;
// with none, that call can still write it.
Changed insert_recorded_in_order(Connection& c, std::string_view sale_id, std::string_view lines,
                                 std::string_view source, std::string_view deducted_at,
                                 std::string_view server_ingredients, std::int64_t local_order,
                                 std::string_view occurred_at, std::optional<std::string_view> first_sent_at) {
  // One text for both: a NULL stamp is the column's own default.
  return c.execute_with(
      "INSERT OR IGNORE INTO sale_stock_effects (sale_id, lines, source, deducted_at, server_ingredients, "
      "local_order, occurred_at, first_sent_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      sale_id, lines, source, deducted_at, server_ingredients, local_order, occurred_at, first_sent_at);
}

// The fixed values mark the row: no server ingredients, and counts_in_stock 0, which the other
// inserts leave to the column's default.
Changed insert_from_kardex(Connection& c, std::string_view sale_id, std::string_view lines,
                           std::string_view deducted_at) {
  return c.execute_with(
      "INSERT OR IGNORE INTO sale_stock_effects (sale_id, lines, source, deducted_at, server_ingredients, "
      "counts_in_stock) VALUES (?, ?, 'local', ?, '[]', 0)",
      sale_id, lines, deducted_at);
}

// `at` is bound twice, as deduction and as return time. The row is born closed, so close_kept,
// which wants restored_at NULL, passes over it.
Changed insert_server_restored(Connection& c, std::string_view sale_id, std::string_view at) {
  return c.execute_with(
      "INSERT OR IGNORE INTO sale_stock_effects (sale_id, lines, source, deducted_at, restored_at, outcome, "
      "server_ingredients) VALUES (?, '{}', 'server', ?, ?, 'restored', '[]')",
      sale_id, at, at);
}

// A row already there for the sale comes back as a constraint error, where insert_recorded would
// give 0.
Changed insert_rededucted(Connection& c, std::string_view sale_id, std::string_view lines,
                          std::string_view deducted_at, std::string_view server_ingredients) {
  return c.execute_with(
      "INSERT INTO sale_stock_effects (sale_id, lines, source, deducted_at, server_ingredients) "
      "VALUES (?, ?, 'local', ?, ?)",
      sale_id, lines, deducted_at, server_ingredients);
}

// `at` is bound before `sale_id` because SET precedes WHERE in the text. A second call matches
// nothing, so the first return time stands.
Changed close_local_restored(Connection& c, std::string_view sale_id, std::string_view at) {
  return c.execute_with(
      "UPDATE sale_stock_effects SET restored_at = ?, outcome = 'restored' WHERE sale_id = ? AND source = 'local' "
      "AND restored_at IS NULL",
      at, sale_id);
}

// Has no test on source, unlike close_local_restored; an effect already given back keeps its
// outcome.
Changed close_kept(Connection& c, std::string_view sale_id, std::string_view at) {
  return c.execute_with(
      "UPDATE sale_stock_effects SET restored_at = ?, outcome = 'kept' WHERE sale_id = ? AND restored_at IS NULL", at,
      sale_id);
}

// The test is on the outcome: after close_kept a local effect reopens and the count is 1, after
// close_local_restored the count is 0.
Changed reopen_kept_local(Connection& c, std::string_view sale_id) {
  return c.execute_with(
      "UPDATE sale_stock_effects SET restored_at = NULL, outcome = NULL WHERE sale_id = ? AND source = 'local' AND "
      "outcome = 'kept'",
      sale_id);
}

// Once close_awaiting_server_restored has run, the source is 'server' and this deletes nothing.
Changed forget_awaiting_server(Connection& c, std::string_view sale_id) {
  return c.execute_with("DELETE FROM sale_stock_effects WHERE sale_id = ? AND source = 'awaiting_server'", sale_id);
}

// Changing the source is also what makes a repeated call match no row.
Changed close_awaiting_server_restored(Connection& c, std::string_view sale_id, std::string_view at) {
  return c.execute_with(
      "UPDATE sale_stock_effects SET source = 'server', restored_at = ?, outcome = 'restored' WHERE sale_id = ? AND "
      "source = 'awaiting_server'",
      at, sale_id);
}

// Tests no state, so a closed effect's lines are rewritten too; 0 means the sale has no effect.
Changed set_lines(Connection& c, std::string_view sale_id, std::string_view lines) {
  return c.execute_with("UPDATE sale_stock_effects SET lines = ? WHERE sale_id = ?", lines, sale_id);
}

// One statement for both texts, so the split between local lines and server ingredients cannot be
// left half changed.
Changed set_lines_and_server_ingredients(Connection& c, std::string_view sale_id, std::string_view lines,
                                         std::string_view server_ingredients) {
  return c.execute_with("UPDATE sale_stock_effects SET lines = ?, server_ingredients = ? WHERE sale_id = ?", lines,
                        server_ingredients, sale_id);
}

// restored_at and outcome are not touched: an effect that was closed stays closed unless it is
// reopened separately.
Changed set_rededucted(Connection& c, std::string_view sale_id, std::string_view lines,
                       std::string_view server_ingredients) {
  return c.execute_with(
      "UPDATE sale_stock_effects SET lines = ?, source = 'local', server_ingredients = ? WHERE sale_id = ?", lines,
      server_ingredients, sale_id);
}

// The IS NULL test lets the first stamp win; a resend gives 0.
Changed stamp_first_sent(Connection& c, std::string_view sale_id, std::string_view at) {
  return c.execute_with("UPDATE sale_stock_effects SET first_sent_at = ? WHERE first_sent_at IS NULL AND sale_id = ?",
                        at, sale_id);
}

// An id repeated in the array still counts its row once, and an empty array changes nothing.
Changed stamp_first_sent_of(Connection& c, std::string_view ids_json, std::string_view at) {
  return c.execute_with(
      "UPDATE sale_stock_effects SET first_sent_at = ? WHERE first_sent_at IS NULL AND sale_id IN "
      "(SELECT value FROM json_each(?))",
      at, ids_json);
}

// A sale already placed keeps its seq; set_lines_and_place is the statement that can move it.
Changed place(Connection& c, std::string_view sale_id, std::int64_t seq) {
  return c.execute_with("UPDATE sale_stock_effects SET seq = ? WHERE sale_id = ? AND seq IS NULL", seq, sale_id);
}

// Every listed sale gets the same seq, and those already placed are skipped.
Changed place_each_of(Connection& c, std::string_view ids_json, std::int64_t seq) {
  // `+seq`: the rows are found by their sale id; the index on seq would walk
  // every sale not placed yet.
  return c.execute_with(
      "UPDATE sale_stock_effects SET seq = ? WHERE sale_id IN (SELECT value FROM json_each(?)) AND +seq IS NULL", seq,
      ids_json);
}

// Overwrites whatever order fields are there, with no test for NULL.
Changed set_local_order(Connection& c, std::string_view sale_id, std::int64_t local_order,
                        std::string_view occurred_at) {
  return c.execute_with("UPDATE sale_stock_effects SET local_order = ?, occurred_at = ? WHERE sale_id = ?", local_order,
                        occurred_at, sale_id);
}

// A none `seq` writes NULL, after which `place` can place the sale again.
Changed set_lines_and_place(Connection& c, std::string_view sale_id, std::string_view lines,
                            std::optional<std::int64_t> seq) {
  return c.execute_with("UPDATE sale_stock_effects SET lines = ?, seq = ? WHERE sale_id = ?", lines, seq, sale_id);
}

// Deletes whether the effect is open or closed. The sale's waiting re-deductions sit in the other
// table and have their own delete below.
Changed remove(Connection& c, std::string_view sale_id) {
  return c.execute_with("DELETE FROM sale_stock_effects WHERE sale_id = ?", sale_id);
}

// Removes the ingredient's rows across all sales; 0 just means none was waiting.
Changed forget_pending_rededucts_of_ingredient(Connection& c, std::string_view ingredient_id) {
  return c.execute_with("DELETE FROM count_pending_rededucts WHERE ingredient_id = ?", ingredient_id);
}

Changed forget_pending_rededucts_of_sale(Connection& c, std::string_view sale_id) {
  return c.execute_with("DELETE FROM count_pending_rededucts WHERE sale_id = ?", sale_id);
}

}  // namespace belmo::db::sale_effects
