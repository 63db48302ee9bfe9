/*
 * Reads the kardex page by page and deletes its old rows. stock_movements_page settles the page
 * size, list_stock_movements runs the query from the cursor on, and the last row of a full page
 * becomes the next cursor, so the query's order (newest first, then by id) and the cursor's two
 * parts must change together. prune_kardex stands apart: it opens its own connection, works in
 * short transactions and logs its outcome instead of returning it.
 */
#include "modules/stock_movements/listing.hpp"

#include "db/main_database.hpp"
#include "db/stock_ledger.hpp"
#include "db/transaction.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

#include <chrono>

namespace belmo::stock_movements {
namespace {

constexpr std::chrono::seconds kKardexKeep{5'184'000};  // 60 days
// The old rows looked at in one transaction of the prune.
constexpr std::int64_t kKardexSlice = 500;

// "manual" is everything that is not a sale, a purchase or a sale void, so
// every row falls under exactly one origin.
constexpr std::string_view kPageQuery =
    "SELECT m.id, m.ingredient_id, i.name, i.unit, m.type, m.quantity, m.note, m.ref_type, m.created_at, "
    "m.refused_at "
    "FROM stock_movements m JOIN ingredients i ON i.id = m.ingredient_id "
    "WHERE (?2 IS NULL OR m.created_at < ?2 OR (m.created_at = ?2 AND ?3 IS NOT NULL AND m.id > ?3)) "
    "AND (?4 IS NULL OR m.type = ?4) "
    "AND (?5 IS NULL OR (?5 = 'sale' AND m.ref_type = 'sale') OR (?5 = 'purchase' AND m.ref_type = 'purchase') "
    "OR (?5 = 'sale_void' AND m.ref_type = 'sale_void') "
    "OR (?5 = 'manual' AND (m.ref_type IS NULL OR m.ref_type NOT IN ('sale', 'purchase', 'sale_void')))) "
    "AND (?6 IS NULL OR m.created_at >= ?6) "
    "ORDER BY m.created_at DESC, m.id ASC LIMIT ?1";

// The cells are bound by position, so the type list, the names below and the columns of the SELECT
// must keep the same order. ref_type is not handed on as it is; movement_origin turns it into the
// entry's origin.
std::expected<records::StockMovementEntry, db::DbError> entry_from_row(const db::Row& row) {
  auto cells = TRY(row.get_all<std::string, std::string, std::string, std::string, std::string, std::string,
                           std::optional<std::string>, std::optional<std::string>, std::string,
                           std::optional<std::string>>());
  auto& [id, ingredient, name, unit, type, quantity, note, ref_type, created_at, refused_at] = cells;
  std::string origin(records::movement_origin(ref_type ? std::optional<std::string_view>(*ref_type) : std::nullopt));
  return records::StockMovementEntry{std::move(id),       std::move(ingredient), std::move(name),
                                     std::move(unit),     std::move(type),       std::move(quantity),
                                     std::move(note),     std::move(origin),     std::move(created_at),
                                     std::move(refused_at)};
}

}  // namespace

std::uint32_t effective_page_size(std::optional<std::uint32_t> limit) {
  if (!limit) return kDefaultPageSize;
  // Besides being a useless size, 0 would make an empty page count as full in
  // stock_movements_page, where back() needs a row.
  if (*limit == 0) return 1;
  return std::min(*limit, kMaxPageSize);
}

std::expected<std::vector<records::StockMovementEntry>, http::CommandError> list_stock_movements(
    db::Connection& connection, std::uint32_t limit, const std::optional<std::string>& cursor,
    const std::optional<std::string>& type, const std::optional<std::string>& origin,
    const std::optional<std::string>& from) {
  std::optional<std::string> cursor_time, cursor_id;
  if (cursor) {
    // The first bar splits the cursor: "T|sale_S1_I7" resumes within time T after that id, so rows
    // sharing T are neither skipped nor repeated. Without a bar the whole text is the time, the id
    // stays null and only rows strictly older follow.
    const auto bar = cursor->find('|');
    cursor_time = cursor->substr(0, bar);
    if (bar != std::string::npos) cursor_id = cursor->substr(bar + 1);
  }
  // The arguments fill ?1 to ?6 in this order, and a null one switches its condition off. Times
  // are compared as text, which follows real time only while they share one format and offset. The
  // inner join leaves out movements whose ingredient no longer exists.
  auto entries = connection.query_all(kPageQuery, entry_from_row, static_cast<std::int64_t>(limit), cursor_time,
                                      cursor_id, type, origin, from);
  if (!entries) return std::unexpected(http::CommandError::unknown());
  return std::move(*entries);
}

std::expected<records::StockMovementsPage, http::CommandError> stock_movements_page(db::Connection& connection,
                                                                                    const KardexQuery& query) {
  const std::uint32_t limit = effective_page_size(query.limit);
  auto entries = TRY(list_stock_movements(connection, limit, query.cursor, query.type, query.origin, query.from));
  records::StockMovementsPage page;
  page.result = std::move(entries);
  // A full page is taken to mean that more may follow. If the rows end exactly there, the next
  // call answers an empty page without a cursor.
  if (page.result.size() == limit) {
    page.next_cursor = page.result.back().created_at + "|" + page.result.back().id;
    page.has_more = true;
  }
  return page;
}

void prune_kardex() {
  auto connection = db::open_database();
  if (!connection) {
    util::log::warn("Poda del kardex local: no se pudo abrir la base: {}", connection.error().text());
    return;
  }
  const std::string cutoff = util::to_rfc3339(util::now() - kKardexKeep);
  // Only rows no stock figure can need again go (db/stock_ledger.hpp). A
  // slice a transaction: a sale waiting for the writer goes in between.
  auto deleted = [&]() -> std::expected<std::int64_t, db::DbError> {
    std::int64_t count = 0;
    std::optional<db::stock::KardexSliceEnd> after;
    do {
      // The previous slice's transaction is committed and out of scope by now, so the write lock
      // is free to be taken; the first round has held nothing yet.
      if (after) connection->let_waiting_writers_in();
      auto tx = TRY(db::Transaction::begin(*connection, db::TransactionKind::Immediate));
      const db::stock::KardexPruneSlice slice =
          TRY(db::stock::prune_kardex_slice(*connection, cutoff, after, kKardexSlice));
      // Each slice is committed by itself, so a later failure keeps what the earlier ones deleted.
      // The end of this slice is where the next one starts, and a slice that reports no end stops
      // the loop.
      TRY(tx.commit());
      count += slice.deleted;
      after = slice.last;
    } while (after);
    return count;
  }();
  if (!deleted) {
    util::log::error("No se pudieron podar los movimientos viejos: {}", deleted.error().text());
    util::log::warn("Poda del kardex local falló: {}", http::command_error_display_fmt(http::CommandError::unknown()));
    return;
  }
  if (*deleted > 0) {
    // The days are derived from the constant: 5,184,000 / 86,400 = 60.
    util::log::success("Poda del kardex local: {} movimiento(s) anteriores a {} días", *deleted,
                       kKardexKeep.count() / 86'400);
  }
}


}  // namespace belmo::stock_movements
