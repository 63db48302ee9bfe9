// The stock of every ingredient, and the one writer of ingredients.stock
// after an ingredient is created or read from the server.
//
// The stock is derived from the rows that move it, in the server's order:
// the kardex (stock_movements: movements, counts, purchases, returns of voided
// sales) and the sales' recipe deductions (the lines of sale_stock_effects).
// Each row learns its place in that order once the server gives it one (its
// `seq`): a remote row from its event, this till's own row from its write's
// reply or, when the reply was lost, from its own event read by a pull. A
// row the server has not placed yet stands after every placed row, in the
// order it was written here (`local_order`).
//
// Movements and deductions commute, so only counts make the order matter.
// The last count in the order governs: the stock is the stock it set, plus
// every change placed after it. A count sets the server's effective stock
// when the server stated it; until then, the counted value less the
// deductions of the sales placed before it that were made after the counted
// moment (the server had them when it received the count, the counter had
// not seen them). A sale made before a count's moment that the server has
// not placed yet counts as after it and moves nothing: the count saw its
// goods gone, and the server will skip it (once placed, the sale's lines
// say what the server took: it lists what it skipped).
//
// What a sale deducts follows the same order. Until the server places it,
// its lines are the recipes as they stood here when it was made; once
// placed, they are the recipes the server's order had in force at its place
// (the versions kept in recipe_versions, each at the seq of the change that
// set it), as the server deducted them when it took the sale; a product
// whose recipe's place this till never learnt deducts by its recipe here,
// and a sale keeps its lines while this till knows its product's recipe
// only from later places (the earlier version derives it when it comes). So a sale made
// with a recipe another till had already changed, or with one this till
// changed before the change reached the server, deducts what the server did.
//
// The rows are what the server took (the placed ones) and what is still on
// its way to it: a row this till wrote whose upload the server refused for
// good is marked refused (`refused_at`), stays in the kardex as such, and
// moves nothing, neither as a change nor as a count. So a count governs
// while the server has placed it, or while it waits in the queue and can
// still reach the server; once refused, the stock stands as if it had never
// been made: the count before it governs, or with none, the stock is what
// it was before the count, moved by every change written since. A refused
// row back in the queue (its upload revived) is on its way again and moves
// the stock as before; one the server took all the same (its event places
// it) is placed and refused no more. A sale the server refused is not
// marked: it keeps its deduction.
//
// So a change that lands after the governing count moves the stock by its
// quantity, one before it moves nothing, and a count placed, moved or given
// its effective stock restates the ingredient from the rows. Every writer
// goes through here; nothing else writes ingredients.stock.
//
// Every function runs on the caller's connection, inside the caller's
// transaction, and touches nothing but the rows named and the stock.
#pragma once

#include "db/db_error.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::db {
class Connection;
}

namespace belmo::db::stock {

using Result = std::expected<void, DbError>;

// A kardex row to write. `set_to` marks a count (the counted value), with
// the moment it was counted (`counted_at`, RFC 3339) and, once the server
// stated it, the effective stock it set.
struct KardexRow {
  std::string id;
  std::string ingredient_id;
  std::string type;
  std::string quantity;
  std::optional<double> unit_cost;
  std::optional<std::string> ref_type;
  std::optional<std::string> ref_id;
  std::optional<std::string> note;
  std::string created_at;
  std::optional<std::string> event_id;
  std::optional<double> set_to;
  std::optional<std::string> counted_at;
  std::optional<double> effective_stock;
  std::optional<std::int64_t> seq;
  // The stock change of a new row when it is finer than its quantity text
  // (a void's return keeps every digit in the stock).
  std::optional<double> change;
};

// A number drawn once per row written here, rising for the life of the
// business's files: the order of rows the server has not placed.
std::int64_t next_local_order();

// Writes the row once (INSERT OR IGNORE by id). A new row moves the stock by
// its place; a row already here is placed at `seq` when it has none yet and
// learns the effective stock when the server gave one. True when new.
std::expected<bool, DbError> record_kardex_row(Connection& tx, const KardexRow& row);

// The order fields of a sale's new stock effect: the moment the sale was
// made (RFC 3339, as the server compares it with a count's) and its local
// order. Run right after the effect row is inserted, before its lines move
// the stock.
Result note_sale_effect_order(Connection& tx, std::string_view sale_id, std::string_view sold_at);

// A new sale's stock effect, recorded with the sale: `lines` (the JSON text
// of `deducted`), its source, deduction time and the ingredients left to the
// server, written with its order fields (the moment of sale `sold_at` and a
// local order drawn now) in one statement; then the stock moved by
// `deducted` at that place, which the caller holds and nothing reads back.
// A sale that already has an effect keeps it, and is ordered and moved as
// note_sale_effect_order and move_by_sale_lines do. A failure says whether
// the effect's row or the stock could not be written.
//
// `first_sent_at`, when given, is the first-send stamp of a sale whose own
// push sends it: written with the new row (an effect already here takes it
// only where it has none). Gives whether the stamp was written.
struct NewSaleEffect {
  std::string_view lines;
  std::string_view source;
  std::string_view deducted_at;
  std::string_view server_ingredients;
  std::string_view sold_at;
  std::optional<std::string_view> first_sent_at = std::nullopt;
};
struct SaleEffectFailure {
  enum class Step { Insert, Stock };
  Step step = Step::Insert;
  DbError error;
};
std::expected<bool, SaleEffectFailure> record_sale_effect(Connection& tx, std::string_view sale_id,
                                                          const NewSaleEffect& effect,
                                                          const std::map<std::string, double>& deducted);

// The stock moved by a change of a sale's deduction lines: `deducted` maps
// ingredient to the quantity newly deducted (positive) or given back
// (negative) by the change, which the caller has written to the lines.
Result move_by_sale_lines(Connection& tx, std::string_view sale_id, const std::map<std::string, double>& deducted);

// Places rows in the server's order (only rows not placed yet): the kardex
// rows with these ids, the kardex rows of a reference, a sale's deductions.
Result place_kardex_rows(Connection& tx, const std::vector<std::string>& ids, std::int64_t seq);
Result place_kardex_rows_of(Connection& tx, std::string_view ref_type, std::string_view ref_id, std::int64_t seq);
Result place_sale(Connection& tx, std::string_view sale_id, std::int64_t seq);
// place_sale, leaving nothing of it when it fails (the transaction stays
// open, for the caller to commit what it wrote besides): a placement that
// writes the sale's place alone, as nearly every one does, is that one
// statement; any other runs under a savepoint of its own.
Result place_sale_or_nothing(Connection& tx, std::string_view sale_id, std::int64_t seq);
// The sales with these ids placed at `seq`, as placing each in turn would
// place them, with their effects read at once and each ingredient's
// governing count read once for them all.
Result place_sales(Connection& tx, const std::vector<std::string>& sale_ids, std::int64_t seq);

// The rows of a reference this till wrote (`ref_type`, `ref_id`: "manual"
// and a movement's id, "purchase" and an expense's) that the server has not
// placed, refused for good at `refused_at` (RFC 3339) or back on their way:
// the stock is derived again without them or with them. Each gives the rows
// it marked or cleared.
std::expected<std::int64_t, DbError> refuse_kardex_rows_of(Connection& tx, std::string_view ref_type,
                                                           std::string_view ref_id, std::string_view refused_at);
std::expected<std::int64_t, DbError> revive_kardex_rows_of(Connection& tx, std::string_view ref_type,
                                                           std::string_view ref_id);

// A sale whose items became another's (this till's charge of an order that
// another till charged first takes the server's sale): its deduction lines
// become `lines` (ingredient -> quantity, what the recipes here take for the
// new items) and its place the server's (`seq`, when given; else it stays
// where it is). The stock gets back what the old lines took at the old place
// and gives what the new ones take at the new place; then the lines are
// derived at the place as any placed sale's are. Nothing for a sale whose
// stock was already given back or kept.
Result replace_sale_lines(Connection& tx, std::string_view sale_id, const std::map<std::string, double>& lines,
                          std::optional<std::int64_t> seq);

// A product's recipe as the server's order holds it from `seq` on:
// ingredient -> quantity for one unit (empty: the product has none). Known
// once per place; the placed sales it governs (up to the product's next
// version) are derived again.
using RecipeComponents = std::vector<std::pair<std::string, double>>;
Result note_recipe_version(Connection& tx, std::string_view product_id, std::int64_t seq,
                           const RecipeComponents& components);

// The recipes as read whole from the server with the feed at `seq`: each
// listed one is a version at `seq`, and a sale placed at or before `seq`
// keeps the lines it has (what the server held before is not known here).
Result note_recipes_read_at(Connection& tx, std::int64_t seq,
                            const std::vector<std::pair<std::string, RecipeComponents>>& recipes);

// The pruning of old rows, bounded by what the stock is derived from: of
// the rows the caller's age rule picks (kardex rows created before
// `created_before`; sale effects closed before `closed_before` or written
// before `written_before`), a row goes only when no figure can need it
// again: its ingredient has no count, or the row stands before a count the
// server has placed (and, for a sale, is not one that count still takes out
// for lack of an effective stock). The governing count, every row after it,
// and everything while the governing count waits for its place stay. Gives
// the rows deleted. Run inside the caller's transaction.
std::expected<std::int64_t, DbError> prune_kardex_rows(Connection& tx, std::string_view created_before);
// The same prune over a bounded slice of the old kardex rows, newest first
// (the created-time index's order), so that a caller can commit each slice
// on its own and let waiting writers in between: at most `limit` rows after
// `after` (where the last slice stopped; none for the first) are looked at.
struct KardexSliceEnd {
  std::string created_at;
  std::string id;
};
struct KardexPruneSlice {
  std::int64_t deleted = 0;
  std::optional<KardexSliceEnd> last;  // none once no row is left to look at
};
std::expected<KardexPruneSlice, DbError> prune_kardex_slice(Connection& tx, std::string_view created_before,
                                                            const std::optional<KardexSliceEnd>& after,
                                                            std::int64_t limit);
std::expected<std::int64_t, DbError> prune_sale_effects(Connection& tx, std::string_view closed_before,
                                                        std::string_view written_before);
// The same prune over a bounded slice of the old effects, for a caller that
// commits each slice on its own and lets waiting writers in between. The
// effects closed before `closed_before` are walked first in the order of
// their close's time, then those written before `written_before` in the
// order of their write's; a slice looks at most `limit` effects of one walk
// from `from` (EffectSliceStart{} for the first) and tells where the next
// starts (none once both walks are done).
struct EffectSliceEnd {
  std::string at;  // the walked time of the last effect looked at
  std::int64_t rowid = 0;
};
struct EffectSliceStart {
  enum class Walk { Restored, Written };
  Walk walk = Walk::Restored;
  std::optional<EffectSliceEnd> after;  // none: the walk's first slice
};
struct EffectPruneSlice {
  std::int64_t deleted = 0;
  std::optional<EffectSliceStart> next;
};
std::expected<EffectPruneSlice, DbError> prune_sale_effects_slice(Connection& tx, std::string_view closed_before,
                                                                std::string_view written_before,
                                                                const EffectSliceStart& from, std::int64_t limit);

// The stock of the ingredient derived again from its rows (nothing when no
// count governs it: the running figure is the sum of its changes).
Result restate(Connection& tx, std::string_view ingredient_id);

// A change that no row records (a re-deduction queued before the stock was
// kept by rows), standing after every row.
Result change_now(Connection& tx, std::string_view ingredient_id, double change);

// The stock an ingredient starts with, when it is created here or its
// record is read from the server.
Result set_starting_stock(Connection& tx, std::string_view ingredient_id, double stock);

}  // namespace belmo::db::stock
