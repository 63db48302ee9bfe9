#include "db/stock_ledger.hpp"

#include "db/connection.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

#include <atomic>
#include <cassert>
#include <chrono>

namespace belmo::db::stock {
namespace {

// Where a row stands: placed at a seq of the server's order, or after every
// placed row in the order it was written here.
struct Place {
  std::optional<std::int64_t> seq;
  std::int64_t local_order = 0;
};

// A place from the nullable columns (seq, local_order) at `first`.
Place place_at(const Row& row, int first) {
  Place place;
  if (!row.is_null(first)) place.seq = row.int64(first);
  if (!row.is_null(first + 1)) place.local_order = row.int64(first + 1);
  return place;
}

bool comes_after(const Place& row, const Place& count) {
  if (!count.seq) return !row.seq && row.local_order > count.local_order;
  if (!row.seq) return true;
  return *row.seq > *count.seq || (*row.seq == *count.seq && row.local_order > count.local_order);
}

std::optional<util::Instant> instant_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = util::parse_rfc3339(util::trim_white_space(*text));
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The count that governs an ingredient's stock: the last in the order.
struct Count {
  std::string id;
  Place place;
  double set_to = 0;
  std::optional<util::Instant> counted_at;
  std::optional<double> effective_stock;
};

std::expected<std::optional<Count>, DbError> governing_count(Connection& tx, std::string_view ingredient_id) {
  return tx.query_optional(
      "SELECT id, seq, local_order, set_to, counted_at, effective_stock FROM stock_movements "
      "WHERE ingredient_id = ? AND set_to IS NOT NULL "
      "ORDER BY (seq IS NULL) DESC, seq DESC, COALESCE(local_order, 0) DESC LIMIT 1",
      [](const Row& row) {
        Count count;
        count.id = row.text(0);
        count.place = place_at(row, 1);
        count.set_to = row.real(3);
        if (!row.is_null(4)) count.counted_at = instant_of(row.text(4));
        if (!row.is_null(5)) count.effective_stock = row.real(5);
        return count;
      },
      ingredient_id);
}

// What one change (a movement's quantity, or a sale's deduction as a
// negative quantity) adds to the stock, given the count that governs it.
// A sale is known by the moment it was made; a movement has none.
double share_of(const std::optional<Count>& count, const Place& place, bool is_sale,
                const std::optional<util::Instant>& sold_at, double quantity) {
  if (!count) return quantity;
  if (comes_after(place, count->place)) {
    // A sale made before the counted moment and not placed yet: the count
    // saw its goods gone, and the server will skip it. Once placed, its
    // lines say what the server took.
    const bool seen_by_count =
        is_sale && !place.seq && count->counted_at && sold_at && *sold_at < *count->counted_at;
    return seen_by_count ? 0 : quantity;
  }
  // Before the count: only a sale the counter could not have seen, and which
  // the server took out of a count it stated no figure for.
  const bool unseen = is_sale && !count->effective_stock && count->counted_at && sold_at && *sold_at > *count->counted_at;
  return unseen ? quantity : 0;
}

Result add_to_stock(Connection& tx, std::string_view ingredient_id, double change) {
  if (change == 0) return {};
  TRY(tx.execute_with("UPDATE ingredients SET stock = stock + ? WHERE id = ?", change, ingredient_id));
  return {};
}

// One ingredient's change moved from one place to another (a row placed).
Result move_change(Connection& tx, std::string_view ingredient_id, const Place& from, const Place& to, bool is_sale,
                   const std::optional<util::Instant>& sold_at, double quantity) {
  auto count = TRY(governing_count(tx, ingredient_id));
  if (!count) return {};
  return add_to_stock(tx, ingredient_id,
                      share_of(count, to, is_sale, sold_at, quantity) - share_of(count, from, is_sale, sold_at, quantity));
}

struct SaleEffect {
  Place place;
  std::optional<util::Instant> sold_at;
  std::string lines;
  bool counts = true;
};

std::expected<std::optional<SaleEffect>, DbError> sale_effect(Connection& tx, std::string_view sale_id) {
  return tx.query_optional(
      "SELECT e.seq, e.local_order, COALESCE(e.occurred_at, s.created_at), e.lines, e.counts_in_stock "
      "FROM sale_stock_effects e LEFT JOIN sales s ON s.id = e.sale_id WHERE e.sale_id = ?",
      [](const Row& row) {
        SaleEffect effect;
        effect.place = place_at(row, 0);
        if (!row.is_null(2)) effect.sold_at = instant_of(row.text(2));
        effect.lines = row.text(3);
        effect.counts = row.is_null(4) || row.int64(4) != 0;
        return effect;
      },
      sale_id);
}

// The effect's lines as (ingredient, quantity deducted).
std::expected<std::vector<std::pair<std::string, double>>, DbError> lines_of(Connection& tx, const std::string& lines) {
  return tx.query_all("SELECT key, CAST(value AS REAL) FROM json_each(?) WHERE type IN ('integer', 'real')",
                      [](const Row& row) { return std::pair{row.text(0), row.real(1)}; }, lines);
}

struct KardexPlace {
  std::string ingredient_id;
  Place place;
  bool is_count = false;
  double quantity = 0;
};

// Places the rows `select` reads (ingredient, seq, local_order, set_to,
// quantity, id) that are not placed yet.
template <class... Values>
Result place_rows(Connection& tx, std::string_view select, std::int64_t seq, const Values&... values) {
  auto rows = TRY(tx.query_all(
      select,
      [](const Row& row) {
        KardexPlace out;
        out.ingredient_id = row.text(0);
        out.place = place_at(row, 1);
        out.is_count = !row.is_null(3);
        out.quantity = util::number_or_zero(row.text(4));
        return std::pair{row.text(5), out};
      },
      values...));
  for (const auto& [id, row] : rows) {
    if (row.place.seq) continue;
    TRY(tx.execute_with("UPDATE stock_movements SET seq = ? WHERE id = ? AND seq IS NULL", seq, id));
    if (row.is_count) {
      TRY(restate(tx, row.ingredient_id));
    } else {
      TRY(move_change(tx, row.ingredient_id, row.place, Place{seq, row.place.local_order}, false, std::nullopt,
                      row.quantity));
    }
  }
  return {};
}

constexpr std::string_view kPlaceColumns = "SELECT ingredient_id, seq, local_order, set_to, quantity, id FROM stock_movements ";

}  // namespace

std::int64_t next_local_order() {
  // Microseconds of the wall clock, never repeated nor lower than the last
  // one drawn in this run.
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::int64_t previous = last.load();
  std::int64_t next = 0;
  do {
    next = now > previous ? now : previous + 1;
  } while (!last.compare_exchange_weak(previous, next));
  return next;
}

std::expected<bool, DbError> record_kardex_row(Connection& tx, const KardexRow& row) {
  const std::int64_t order = next_local_order();
  auto inserted = TRY(tx.execute_with(
      "INSERT OR IGNORE INTO stock_movements (id, ingredient_id, type, quantity, unit_cost, ref_type, ref_id, note, "
      "created_at, sync_state, event_id, seq, local_order, set_to, counted_at, effective_stock) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'PENDING', ?, ?, ?, ?, ?, ?)",
      row.id, row.ingredient_id, row.type, row.quantity, row.unit_cost, row.ref_type, row.ref_id, row.note,
      row.created_at, row.event_id, row.seq, order, row.set_to, row.counted_at, row.effective_stock));
  if (inserted != 0) {
    if (row.set_to) {
      TRY(restate(tx, row.ingredient_id));
    } else {
      auto count = TRY(governing_count(tx, row.ingredient_id));
      const double change = row.change.value_or(util::number_or_zero(row.quantity));
      TRY(add_to_stock(tx, row.ingredient_id, share_of(count, Place{row.seq, order}, false, std::nullopt, change)));
    }
    return true;
  }
  // The row is here already: what the server says of it now is learnt.
  if (row.effective_stock) {
    auto learnt = TRY(tx.execute_with(
        "UPDATE stock_movements SET effective_stock = ? WHERE id = ? AND set_to IS NOT NULL AND "
        "effective_stock IS NOT ?",
        row.effective_stock, row.id, row.effective_stock));
    if (learnt != 0 && !row.seq) {
      auto ingredient = TRY(tx.query_one("SELECT ingredient_id FROM stock_movements WHERE id = ?",
                                         [](const Row& r) { return r.text(0); }, row.id));
      TRY(restate(tx, ingredient));
    }
  }
  if (row.seq) {
    TRY(place_kardex_rows(tx, {row.id}, *row.seq));
    if (row.effective_stock) {
      auto ingredient = TRY(tx.query_one("SELECT ingredient_id FROM stock_movements WHERE id = ?",
                                         [](const Row& r) { return r.text(0); }, row.id));
      TRY(restate(tx, ingredient));
    }
  }
  return false;
}

Result note_sale_effect_order(Connection& tx, std::string_view sale_id, std::string_view sold_at) {
  TRY(tx.execute_with("UPDATE sale_stock_effects SET local_order = ?, occurred_at = ? WHERE sale_id = ?",
                      next_local_order(), sold_at, sale_id));
  return {};
}

Result move_by_sale_lines(Connection& tx, std::string_view sale_id, const std::map<std::string, double>& deducted) {
  auto effect = TRY(sale_effect(tx, sale_id));
  for (const auto& [ingredient, quantity] : deducted) {
    if (quantity == 0) continue;
    if (effect && !effect->counts) continue;
    // A sale without an effect row moves the stock as a change made now.
    const Place place = effect ? effect->place : Place{std::nullopt, next_local_order()};
    const std::optional<util::Instant> sold_at = effect ? effect->sold_at : std::nullopt;
    auto count = TRY(governing_count(tx, ingredient));
    TRY(add_to_stock(tx, ingredient, share_of(count, place, true, sold_at, -quantity)));
  }
  return {};
}

Result place_kardex_rows(Connection& tx, const std::vector<std::string>& ids, std::int64_t seq) {
  for (const std::string& id : ids) {
    TRY(place_rows(tx, std::string(kPlaceColumns) + "WHERE id = ?", seq, id));
  }
  return {};
}

Result place_kardex_rows_of(Connection& tx, std::string_view ref_type, std::string_view ref_id, std::int64_t seq) {
  return place_rows(tx, std::string(kPlaceColumns) + "WHERE ref_id = ? AND ref_type = ? AND seq IS NULL", seq, ref_id,
                    ref_type);
}

Result place_sale(Connection& tx, std::string_view sale_id, std::int64_t seq) {
  auto effect = TRY(sale_effect(tx, sale_id));
  if (!effect || effect->place.seq) return {};
  TRY(tx.execute_with("UPDATE sale_stock_effects SET seq = ? WHERE sale_id = ? AND seq IS NULL", seq, sale_id));
  if (!effect->counts) return {};
  const Place to{seq, effect->place.local_order};
  for (const auto& [ingredient, quantity] : TRY(lines_of(tx, effect->lines))) {
    TRY(move_change(tx, ingredient, effect->place, to, true, effect->sold_at, -quantity));
  }
  return {};
}

Result restate(Connection& tx, std::string_view ingredient_id) {
  auto count = TRY(governing_count(tx, ingredient_id));
  if (!count) return {};
  double stock = count->effective_stock.value_or(count->set_to);
  auto movements = TRY(tx.query_all(
      "SELECT seq, local_order, quantity FROM stock_movements WHERE ingredient_id = ? AND set_to IS NULL",
      [](const Row& row) { return std::pair{place_at(row, 0), util::number_or_zero(row.text(2))}; }, ingredient_id));
  for (const auto& [place, quantity] : movements) stock += share_of(count, place, false, std::nullopt, quantity);
  struct Line {
    Place place;
    std::optional<util::Instant> sold_at;
    double quantity = 0;
  };
  auto lines = TRY(tx.query_all(
      "SELECT e.seq, e.local_order, COALESCE(e.occurred_at, s.created_at), CAST(j.value AS REAL) "
      "FROM sale_stock_effects e JOIN json_each(e.lines) j LEFT JOIN sales s ON s.id = e.sale_id "
      "WHERE j.key = ? AND e.counts_in_stock <> 0 AND j.type IN ('integer', 'real')",
      [](const Row& row) {
        Line line;
        line.place = place_at(row, 0);
        if (!row.is_null(2)) line.sold_at = instant_of(row.text(2));
        line.quantity = row.real(3);
        return line;
      },
      ingredient_id));
  for (const Line& line : lines) stock += share_of(count, line.place, true, line.sold_at, -line.quantity);
  TRY(tx.execute_with("UPDATE ingredients SET stock = ? WHERE id = ?", stock, ingredient_id));
  return {};
}

Result change_now(Connection& tx, std::string_view ingredient_id, double change) {
  auto count = TRY(governing_count(tx, ingredient_id));
  return add_to_stock(tx, ingredient_id, share_of(count, Place{std::nullopt, next_local_order()}, false, std::nullopt, change));
}

Result set_starting_stock(Connection& tx, std::string_view ingredient_id, double stock) {
  TRY(tx.execute_with("UPDATE ingredients SET stock = ? WHERE id = ?", stock, ingredient_id));
  return {};
}

}  // namespace belmo::db::stock
