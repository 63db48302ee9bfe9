#include "db/stock_ledger.hpp"

#include "db/connection.hpp"
#include "db/sale_effects.hpp"
#include "db/transaction.hpp"
#include "json/dump.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

#include <atomic>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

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

// The governing count read whole (none when the ingredient has no count).
std::expected<std::optional<Count>, DbError> read_governing_count(Connection& tx, std::string_view ingredient_id) {
  return tx.query_optional(
      "SELECT id, seq, local_order, set_to, counted_at, effective_stock FROM stock_movements "
      "WHERE ingredient_id = ? AND set_to IS NOT NULL AND refused_at IS NULL "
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

std::expected<std::optional<Count>, DbError> governing_count(Connection& tx, std::string_view ingredient_id) {
  // Most ingredients were never counted. The partial index of the counts
  // says so at once, while the ordered query of read_governing_count sets up
  // a sorter even for no row (its order is not the index's), at every
  // sale's every ingredient.
  const bool counted = TRY(tx.query_one(
      "SELECT EXISTS(SELECT 1 FROM stock_movements WHERE ingredient_id = ? AND set_to IS NOT NULL AND "
      "refused_at IS NULL)",
      [](const Row& row) { return row.int64(0) != 0; }, ingredient_id));
  if (!counted) return std::nullopt;
  return read_governing_count(tx, ingredient_id);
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
  bool refused = false;
};

Result take_back(Connection& tx, std::string_view ingredient_id, bool is_count, double quantity);

// A kardex row as the placing statements read it (ingredient, seq,
// local_order, set_to, quantity, id, refused_at), with its id.
std::pair<std::string, KardexPlace> kardex_place_of(const Row& row) {
  KardexPlace out;
  out.ingredient_id = row.text(0);
  out.place = place_at(row, 1);
  out.is_count = !row.is_null(3);
  out.quantity = util::number_or_zero(row.text(4));
  out.refused = !row.is_null(6);
  return std::pair{row.text(5), out};
}

// Places the rows `select` reads (ingredient, seq, local_order, set_to,
// quantity, id, refused_at) that are not placed yet.
template <class... Values>
Result place_rows(Connection& tx, std::string_view select, std::int64_t seq, const Values&... values) {
  auto rows = TRY(tx.query_all(
      select,
      kardex_place_of,
      values...));
  for (const auto& [id, row] : rows) {
    if (row.place.seq) continue;
    if (row.refused) {
      // Refused here, and taken by the server all the same (its event placed
      // it): what the server took counts.
      TRY(tx.execute_with("UPDATE stock_movements SET seq = ?, refused_at = NULL WHERE id = ? AND seq IS NULL", seq,
                          id));
      TRY(take_back(tx, row.ingredient_id, row.is_count, row.quantity));
      continue;
    }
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

// The place up to which this till keeps the lines its sales have: the
// recipes it read whole from the server at that place say nothing of what
// the server held before it. Kept as the row of the empty product.
std::expected<std::int64_t, DbError> recipes_known_after(Connection& tx) {
  return tx.query_one("SELECT COALESCE(MAX(seq), 0) FROM recipe_versions WHERE product_id = ''",
                      [](const Row& row) { return row.int64(0); });
}

// The governing counts a run of placements reads, each at most once: placing
// or deriving a sale moves no count, so within one run of sale placements
// the count an ingredient is governed by stays the one first read. A run
// that places nothing else may keep one for all of its sales.
class GoverningCounts {
 public:
  GoverningCounts(Connection& tx, bool keep) : tx_(tx), keep_(keep) {}
  std::expected<std::optional<Count>, DbError> of(const std::string& ingredient_id) {
    if (!keep_) return governing_count(tx_, ingredient_id);
    auto found = counts_.find(ingredient_id);
    if (found == counts_.end()) found = counts_.emplace(ingredient_id, TRY(governing_count(tx_, ingredient_id))).first;
    return found->second;
  }
  // The place up to which the till keeps its sales' lines (recipes_known_after).
  std::expected<std::int64_t, DbError> recipes_known_after_place() {
    if (given_known_after_) return *given_known_after_;
    if (keep_ && known_after_) return *known_after_;
    const std::int64_t known = TRY(recipes_known_after(tx_));
    if (keep_) known_after_ = known;
    return known;
  }

 private:
  Connection& tx_;
  bool keep_;
  std::map<std::string, std::optional<Count>> counts_;
  std::optional<std::int64_t> known_after_;

 public:
  // The same place read with the run's effect, in the same transaction.
  void know_recipes_known_after(std::int64_t known) { given_known_after_ = known; }

 private:
  std::optional<std::int64_t> given_known_after_;
};

// The stock effect of a sale with what deriving its lines needs.
struct PlacedEffect {
  SaleEffect effect;
  std::optional<std::int64_t> seq;
  bool derivable = false;  // local, not given back, counting in the stock
  std::string skipped;     // the ingredients the server said it skipped
  // None of its products has a recipe here or a version of one: what the
  // recipes take for it is nothing, and it waits for no version.
  bool without_recipes = false;
  // Whether some product of the sale has a version of its recipe, when read
  // with the effect: with none, the sale waits for no version and its lines
  // are what the recipes here take.
  std::optional<bool> has_versions;
  // The lines as plain_lines read them, once read (see there).
  bool lines_parsed = false;
  std::optional<std::vector<std::pair<std::string, double>>> plain;
  // Whether a live count stands for any ingredient at all, when read with
  // the effect: with none, no count governs its lines, and placing it reads
  // no count of its own.
  std::optional<bool> any_count;
};

// A plain JSON string (no escape, no control byte) whose opening quote is
// at `at`: its text, with `at` moved past its closing quote; none for any
// other text.
std::optional<std::string_view> plain_string_at(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  const std::size_t from = ++at;
  while (at < text.size() && text[at] != '"') {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '\\' || byte < 0x20) return std::nullopt;
    ++at;
  }
  if (at >= text.size()) return std::nullopt;
  return text.substr(from, at++ - from);
}

// A lines text as this code writes it ({"id":number,...}: no white space,
// no escape, each key once), as (ingredient, quantity) in the text's order;
// none for any other text, which only the database's JSON reading reads as
// the stock reads it. A number here is read to the nearest double, which
// the database's own reading may miss by a unit in the last place: only the
// keys, and figures compared with a margin, are taken from here.
std::optional<std::vector<std::pair<std::string, double>>> plain_lines(std::string_view text) {
  std::vector<std::pair<std::string, double>> out;
  std::size_t at = 0;
  const auto next_is = [&](char ch) { return at < text.size() && text[at] == ch; };
  if (!next_is('{')) return std::nullopt;
  ++at;
  if (next_is('}')) return at + 1 == text.size() ? std::optional{out} : std::nullopt;
  for (;;) {
    const auto found_key = plain_string_at(text, at);
    if (!found_key) return std::nullopt;
    const std::string_view key = *found_key;
    // A sale's lines are a few: a key met again is found by a look at each.
    if (!next_is(':')) return std::nullopt;
    for (const auto& [ingredient, quantity] : out) {
      if (ingredient == key) return std::nullopt;
    }
    const std::size_t number_from = ++at;
    // JSON's number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    const auto digits = [&] {
      const std::size_t from = at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
      return at - from;
    };
    if (next_is('-')) ++at;
    if (next_is('0')) {
      ++at;
    } else if (digits() == 0) {
      return std::nullopt;
    }
    if (next_is('.')) {
      ++at;
      if (digits() == 0) return std::nullopt;
    }
    if (next_is('e') || next_is('E')) {
      ++at;
      if (next_is('+') || next_is('-')) ++at;
      if (digits() == 0) return std::nullopt;
    }
    double quantity = 0;
    const char* first = text.data() + number_from;
    const char* last = text.data() + at;
    const auto [end, error] = std::from_chars(first, last, quantity);
    if (error != std::errc{} || end != last) return std::nullopt;
    out.emplace_back(std::string(key), quantity);
    if (next_is(',')) {
      ++at;
      continue;
    }
    if (!next_is('}') || at + 1 != text.size()) return std::nullopt;
    return out;
  }
}

// The ingredients a server_ingredients text lists, when it is a plain
// array of plain strings (["a","b"]); none for any other text.
std::optional<std::set<std::string>> plain_ingredient_list(std::string_view text) {
  std::set<std::string> out;
  if (text == "[]") return out;
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::size_t at = 1;
  for (;;) {
    const auto ingredient = plain_string_at(text, at);
    if (!ingredient) return std::nullopt;
    out.emplace(*ingredient);
    if (at < text.size() && text[at] == ',') {
      ++at;
      continue;
    }
    if (at + 1 != text.size()) return std::nullopt;
    return out;
  }
}

// The effect's lines as (ingredient, quantity deducted); an empty object
// holds none.
std::expected<std::vector<std::pair<std::string, double>>, DbError> lines_read(Connection& tx, const std::string& lines) {
  if (lines == "{}") return std::vector<std::pair<std::string, double>>{};
  return lines_of(tx, lines);
}

// "{column} is the product of item i". sale_items.product_id has INTEGER
// affinity (its old schema) and the recipe tables' product_id TEXT, so the
// bare equality compares the recipe side as a number, and no index of a
// recipe table can serve it: each look-up scanned every recipe. The range
// added here is the item's own id when that id is text (every id but a
// numeric one), which the index serves; for a numeric id it spans every
// text. The equality still decides, so what matches is what matched before.
#define BELMO_SAME_PRODUCT(column)                                                                    \
  column " = i.product_id AND " column " BETWEEN (CASE WHEN typeof(i.product_id) = 'text' THEN "     \
         "i.product_id ELSE '' END) AND (CASE WHEN typeof(i.product_id) = 'text' THEN i.product_id " \
         "ELSE x'' END)"

// Whether deriving the lines of a placed sale none of whose products has a
// version of its recipe would leave them as they are: its lines are then
// what the recipes here take for its items, less the skipped ingredients,
// and a sale made here with the recipes as they still stand has them
// already. The recipes' rows are summed here in the order read, which the
// derivation's SUM may not share, and the lines read to the nearest double:
// each figure must stand within the derivation's threshold by more than
// what either can make of the difference, so that whatever this finds
// unchanged the derivation finds unchanged too. False (derive) for any
// text this cannot read as it is written.
std::expected<bool, DbError> keeps_lines_by_recipes_here(Connection& tx, std::string_view sale_id,
                                                         const PlacedEffect& placed) {
  std::optional<std::vector<std::pair<std::string, double>>> parsed;
  const auto* lines = &placed.plain;
  if (!placed.lines_parsed) {
    parsed = plain_lines(placed.effect.lines);
    lines = &parsed;
  }
  const auto skipped = plain_ingredient_list(placed.skipped);
  if (!*lines || !skipped) return false;
  struct Sum {
    double total = 0;
    double magnitude = 0;  // the sum of the terms' sizes
    double terms = 0;
    double line = 0;
  };
  std::map<std::string, Sum> sums;
  TRY(tx.for_each_row(
      "SELECT r.ingredient_id, CAST(r.quantity AS REAL) * i.quantity FROM sale_items i JOIN recipes r ON "
      BELMO_SAME_PRODUCT("r.product_id") " WHERE i.sale_id = ?",
      [&](const Row& row) -> Result {
        std::string ingredient = row.text(0);
        if (ingredient.empty() || skipped->contains(ingredient)) return {};
        const double taken = row.real(1);
        Sum& sum = sums[std::move(ingredient)];
        sum.total += taken;
        sum.magnitude += std::abs(taken);
        sum.terms += 1;
        return {};
      },
      sale_id));
  for (const auto& [ingredient, quantity] : **lines) sums[ingredient].line = quantity;
  constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
  for (const auto& [ingredient, sum] : sums) {
    const double slack =
        4 * kEpsilon * (sum.terms * sum.magnitude + std::abs(sum.line) + std::abs(sum.total));
    // Written so that a figure that is not a number derives.
    if (!(std::abs(sum.total - sum.line) + slack < 1e-9)) return false;
  }
  return true;
}

// A placed sale's lines become what the recipes in force at its place take
// for its items, less what the server said it skipped for a count; the stock
// moves by the difference at the sale's place. Nothing changes for a sale
// the server has not placed, one whose stock is already given back or kept,
// or one placed where this till does not know the recipes. `placed` is the
// sale's effect as it stands now.
//
// derivation_keeps_lines tells, by reads alone, the cases where it finds
// nothing to change before it reads the recipes in force.
std::expected<bool, DbError> derivation_keeps_lines(Connection& tx, std::string_view sale_id,
                                                    const PlacedEffect& placed, GoverningCounts& counts) {
  if (!placed.seq || !placed.derivable) return true;
  if (*placed.seq <= TRY(counts.recipes_known_after_place())) return true;
  return !placed.without_recipes && placed.has_versions == false && TRY(keeps_lines_by_recipes_here(tx, sale_id, placed));
}

Result derive_sale_lines(Connection& tx, std::string_view sale_id, const PlacedEffect& placed, GoverningCounts& counts) {
  if (TRY(derivation_keeps_lines(tx, sale_id, placed, counts))) return {};
  const std::int64_t seq = *placed.seq;
  std::vector<std::pair<std::string, double>> needs;
  if (!placed.without_recipes) {
    // A product whose recipe this till knows only from later places (its own
    // later change, learnt from its reply before the pull brought the earlier
    // ones) waits: the earlier version derives the sale again when it comes.
    auto waits = TRY(tx.query_one(
        "SELECT EXISTS(SELECT 1 FROM sale_items i WHERE i.sale_id = ?1 AND "
        "EXISTS (SELECT 1 FROM recipe_versions WHERE " BELMO_SAME_PRODUCT("product_id") ") AND "
        "NOT EXISTS (SELECT 1 FROM recipe_versions WHERE " BELMO_SAME_PRODUCT("product_id") " AND seq < ?2))",
        [](const Row& row) { return row.int64(0) != 0; }, sale_id, seq));
    if (waits) return {};

    // A product whose recipe's place this till never learnt deducts by the
    // recipe it has here.
    needs = TRY(tx.query_all(
        "SELECT ingredient_id, SUM(taken) FROM ("
        "SELECT v.ingredient_id AS ingredient_id, v.quantity * i.quantity AS taken FROM sale_items i "
        "JOIN recipe_versions v ON " BELMO_SAME_PRODUCT("v.product_id") " AND v.seq = (SELECT MAX(seq) FROM "
        "recipe_versions WHERE " BELMO_SAME_PRODUCT("product_id") " AND seq < ?2) WHERE i.sale_id = ?1 "
        "UNION ALL "
        "SELECT r.ingredient_id, CAST(r.quantity AS REAL) * i.quantity FROM sale_items i "
        "JOIN recipes r ON " BELMO_SAME_PRODUCT("r.product_id") " WHERE i.sale_id = ?1 AND NOT EXISTS "
        "(SELECT 1 FROM recipe_versions WHERE " BELMO_SAME_PRODUCT("product_id") ")) "
        "WHERE ingredient_id <> '' AND NOT EXISTS (SELECT 1 FROM json_each(?3) WHERE type = 'text' AND value = "
        "ingredient_id) "
        "GROUP BY ingredient_id",
        [](const Row& row) { return std::pair{row.text(0), row.real(1)}; }, sale_id, seq, placed.skipped));
  }
  const SaleEffect& effect = placed.effect;
  std::map<std::string, double> change;  // ingredient -> more deducted
  for (const auto& [ingredient, quantity] : TRY(lines_read(tx, effect.lines))) change[ingredient] -= quantity;
  nlohmann::json lines = nlohmann::json::object();
  for (const auto& [ingredient, quantity] : needs) {
    if (quantity == 0) continue;
    lines[ingredient] = quantity;
    change[ingredient] += quantity;
  }
  bool moved = false;
  for (const auto& [ingredient, more] : change) moved = moved || std::abs(more) > 1e-9;
  if (!moved) return {};
  TRY(sale_effects::set_lines(tx, sale_id, json::dump_compact(lines)));
  for (const auto& [ingredient, more] : change) {
    if (std::abs(more) <= 1e-9) continue;
    auto count = TRY(counts.of(ingredient));
    TRY(add_to_stock(tx, ingredient, share_of(count, effect.place, true, effect.sold_at, -more)));
  }
  return {};
}

// A sale's stock effect with what placing and deriving it reads.
constexpr std::string_view kPlacedEffectSelect =
    "SELECT e.seq, e.local_order, COALESCE(e.occurred_at, s.created_at), e.lines, e.counts_in_stock, "
    "e.source = 'local' AND e.restored_at IS NULL AND e.counts_in_stock <> 0, e.server_ingredients, e.sale_id "
    "FROM sale_stock_effects e LEFT JOIN sales s ON s.id = e.sale_id ";

std::pair<std::string, PlacedEffect> placed_effect_of(const Row& row) {
  PlacedEffect out;
  out.effect.place = place_at(row, 0);
  out.seq = out.effect.place.seq;
  if (!row.is_null(2)) out.effect.sold_at = instant_of(row.text(2));
  out.effect.lines = row.text(3);
  out.effect.counts = row.is_null(4) || row.int64(4) != 0;
  out.derivable = !row.is_null(5) && row.int64(5) != 0;
  if (!row.is_null(6)) out.skipped = row.text(6);
  return {row.text(7), std::move(out)};
}

// One sale's effect with, in the same read, the place up to which the
// recipes are known (recipes_known_after), whether some product of the
// sale has a version of its recipe, and whether a live count stands for
// any ingredient (the partial index of the counts says so at once; a till
// that never counted, or whose counts the server refused, has none).
constexpr std::string_view kPlaceOneSaleSelect =
    "SELECT e.seq, e.local_order, COALESCE(e.occurred_at, s.created_at), e.lines, e.counts_in_stock, "
    "e.source = 'local' AND e.restored_at IS NULL AND e.counts_in_stock <> 0, e.server_ingredients, e.sale_id, "
    "(SELECT COALESCE(MAX(seq), 0) FROM recipe_versions WHERE product_id = ''), "
    "EXISTS (SELECT 1 FROM sale_items i WHERE i.sale_id = e.sale_id AND "
    "EXISTS (SELECT 1 FROM recipe_versions WHERE " BELMO_SAME_PRODUCT("product_id") ")), "
    "EXISTS (SELECT 1 FROM stock_movements WHERE set_to IS NOT NULL AND refused_at IS NULL) "
    "FROM sale_stock_effects e LEFT JOIN sales s ON s.id = e.sale_id WHERE e.sale_id = ?";

std::expected<std::optional<PlacedEffect>, DbError> placed_effect(Connection& tx, std::string_view sale_id) {
  auto found = TRY(tx.query_optional(std::string(kPlacedEffectSelect) + "WHERE e.sale_id = ?", placed_effect_of, sale_id));
  if (!found) return std::optional<PlacedEffect>{};
  return std::optional<PlacedEffect>{std::move(found->second)};
}

Result derive_sale_lines(Connection& tx, std::string_view sale_id) {
  auto placed = TRY(placed_effect(tx, sale_id));
  if (!placed) return {};
  GoverningCounts counts(tx, false);
  return derive_sale_lines(tx, sale_id, *placed, counts);
}

// Whether place_one_sale writes the sale's place itself, or its caller
// wrote the places of a whole chunk in one statement before.
enum class PlaceRow { Write, Written };

Result move_placed_lines(Connection& tx, const PlacedEffect& placed, const Place& to, GoverningCounts& counts);

// Whether a count governs an ingredient of the effect's lines: none when no
// live count stands at all; otherwise each ingredient is looked at, read
// from the text when it is as written here (the lines are kept parsed in
// `placed`), and a text of another shape counts as governed.
std::expected<bool, DbError> lines_counted(PlacedEffect& placed, GoverningCounts& counts) {
  placed.plain = plain_lines(placed.effect.lines);
  placed.lines_parsed = true;
  if (placed.any_count == false) return false;
  if (!placed.plain) return true;
  for (const auto& [ingredient, quantity] : *placed.plain) {
    if (TRY(counts.of(ingredient))) return true;
  }
  return false;
}

// Places one sale whose effect is `placed` (as read before) at `seq`, then
// derives its lines there.
Result place_one_sale(Connection& tx, std::string_view sale_id, PlacedEffect placed, std::int64_t seq,
                      GoverningCounts& counts, PlaceRow row = PlaceRow::Write) {
  if (placed.seq) return {};
  if (row == PlaceRow::Write) {
    TRY(sale_effects::place(tx, sale_id, seq));
  }
  if (!placed.effect.counts) return {};
  const Place to{seq, placed.effect.place.local_order};
  // Placing moves only what a count governs; the quantities, once one of
  // them has a count, as the database reads them.
  if (TRY(lines_counted(placed, counts))) {
    TRY(move_placed_lines(tx, placed, to, counts));
  }
  placed.effect.place = to;
  placed.seq = seq;
  return derive_sale_lines(tx, sale_id, placed, counts);
}

// The stock moved by a sale's lines from where it stood to `to`.
Result move_placed_lines(Connection& tx, const PlacedEffect& placed, const Place& to, GoverningCounts& counts) {
  for (const auto& [ingredient, quantity] : TRY(lines_read(tx, placed.effect.lines))) {
    auto count = TRY(counts.of(ingredient));
    if (!count) continue;
    TRY(add_to_stock(tx, ingredient,
                     share_of(count, to, true, placed.effect.sold_at, -quantity) -
                         share_of(count, placed.effect.place, true, placed.effect.sold_at, -quantity)));
  }
  return {};
}

// A recipe version written (an empty recipe as the row of the empty
// ingredient); true when it is new at its place.
std::expected<bool, DbError> write_recipe_version(Connection& tx, std::string_view product_id, std::int64_t seq,
                                                  const RecipeComponents& components) {
  auto known = TRY(tx.query_one("SELECT EXISTS(SELECT 1 FROM recipe_versions WHERE product_id = ? AND seq = ?)",
                                [](const Row& row) { return row.int64(0) != 0; }, product_id, seq));
  if (known) return false;
  if (components.empty()) {
    TRY(tx.execute_with("INSERT INTO recipe_versions (product_id, seq, ingredient_id, quantity) VALUES (?, ?, '', 0)",
                        product_id, seq));
  }
  for (const auto& [ingredient, quantity] : components) {
    // A repeated ingredient adds up, as the server's recipe would take it.
    TRY(tx.execute_with(
        "INSERT INTO recipe_versions (product_id, seq, ingredient_id, quantity) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (product_id, seq, ingredient_id) DO UPDATE SET quantity = quantity + excluded.quantity",
        product_id, seq, ingredient, quantity));
  }
  return true;
}

// The placed sales of the product that the version at `seq` governs, up to
// the product's next version, derived again.
Result derive_sales_governed_by(Connection& tx, std::string_view product_id, std::int64_t seq) {
  auto sales = TRY(tx.query_all(
      "SELECT e.sale_id FROM sale_stock_effects e WHERE e.seq > ?2 AND "
      "e.seq < COALESCE((SELECT MIN(seq) FROM recipe_versions WHERE product_id = ?1 AND seq > ?2), e.seq + 1) AND "
      "e.source = 'local' AND e.restored_at IS NULL AND "
      "EXISTS (SELECT 1 FROM sale_items i WHERE i.sale_id = e.sale_id AND i.product_id = ?1)",
      [](const Row& row) { return row.text(0); }, product_id, seq));
  for (const std::string& sale : sales) TRY(derive_sale_lines(tx, sale));
  return {};
}

// The governing counts of the ingredients a prune looks at, each read once.
class CountsSeen {
 public:
  explicit CountsSeen(Connection& tx) : tx_(tx) {}
  std::expected<const std::optional<Count>*, DbError> of(const std::string& ingredient_id) {
    auto found = counts_.find(ingredient_id);
    if (found == counts_.end()) found = counts_.emplace(ingredient_id, TRY(governing_count(tx_, ingredient_id))).first;
    return &found->second;
  }

 private:
  Connection& tx_;
  std::map<std::string, std::optional<Count>> counts_;
};

// Whether a row at `place` may still move the ingredient's figure: the
// count governs and it stands after, or the count waits for its place.
bool still_counts(const std::optional<Count>& count, const Place& place) {
  if (!count) return false;
  if (!count->place.seq) return true;
  return comes_after(place, count->place);
}

constexpr std::string_view kPlaceColumns =
    "SELECT ingredient_id, seq, local_order, set_to, quantity, id, refused_at FROM stock_movements ";

// A row of one ingredient that moves the stock by `quantity` at `place`
// (a kardex movement, or a sale's deduction line as a negative quantity).
struct Change {
  Place place;
  bool is_sale = false;
  std::optional<util::Instant> sold_at;
  double quantity = 0;
};

// The rows that move the ingredient's stock and are not refused, besides
// its counts; only those written here after `after_local_order` when given.
std::expected<std::vector<Change>, DbError> changes_of(Connection& tx, std::string_view ingredient_id,
                                                       std::optional<std::int64_t> after_local_order) {
  const std::int64_t after = after_local_order.value_or(std::numeric_limits<std::int64_t>::min());
  auto changes = TRY(tx.query_all(
      "SELECT seq, local_order, quantity FROM stock_movements WHERE ingredient_id = ? AND set_to IS NULL AND "
      "refused_at IS NULL AND COALESCE(local_order, 0) > ?",
      [](const Row& row) { return Change{place_at(row, 0), false, std::nullopt, util::number_or_zero(row.text(2))}; },
      ingredient_id, after));
  auto lines = TRY(tx.query_all(
      "SELECT e.seq, e.local_order, COALESCE(e.occurred_at, s.created_at), CAST(j.value AS REAL) "
      "FROM sale_stock_effects e JOIN json_each(e.lines) j LEFT JOIN sales s ON s.id = e.sale_id "
      "WHERE j.key = ? AND e.counts_in_stock <> 0 AND j.type IN ('integer', 'real') AND "
      "COALESCE(e.local_order, 0) > ?",
      [](const Row& row) {
        Change line;
        line.place = place_at(row, 0);
        line.is_sale = true;
        if (!row.is_null(2)) line.sold_at = instant_of(row.text(2));
        line.quantity = -row.real(3);
        return line;
      },
      ingredient_id, after));
  changes.insert(changes.end(), lines.begin(), lines.end());
  return changes;
}

// The stock of an ingredient that no count governs any more, once its last
// counts were refused: what it stood at before the first of them, moved by
// every change written since as no count would move it. The first is found
// going back from the count `id` through the count each one was measured
// against (the last earlier count not yet refused when it was written):
// each count's quantity is its counted value less the stock it found, and
// while a count waits in the queue no row of its ingredient is pruned.
std::expected<double, DbError> stock_before_refused_counts(Connection& tx, std::string_view ingredient_id,
                                                           const std::string& id) {
  struct Written {
    std::int64_t local_order = 0;
    double found = 0;  // the stock the count found: its counted value less its quantity
    std::string created_at;
  };
  const auto written = [](const Row& row) {
    return Written{row.is_null(0) ? 0 : row.int64(0), row.real(1) - util::number_or_zero(row.text(2)), row.text(3)};
  };
  Written first = TRY(
      tx.query_one("SELECT local_order, set_to, quantity, created_at FROM stock_movements WHERE id = ?", written, id));
  for (;;) {
    auto earlier = TRY(tx.query_optional(
        "SELECT local_order, set_to, quantity, created_at FROM stock_movements "
        "WHERE ingredient_id = ?1 AND set_to IS NOT NULL AND seq IS NULL AND COALESCE(local_order, 0) < ?2 AND "
        "(refused_at IS NULL OR refused_at > ?3) ORDER BY local_order DESC LIMIT 1",
        written, ingredient_id, first.local_order, first.created_at));
    if (!earlier) break;
    first = std::move(*earlier);
  }
  double stock = first.found;
  for (const Change& change : TRY(changes_of(tx, ingredient_id, first.local_order))) stock += change.quantity;
  return stock;
}

// The stock once a row of the ingredient is refused (its mark written): a
// count that still governs restates it; else a refused change takes its
// quantity out, and a refused count that governed alone leaves the stock as
// if it had never been counted.
Result leave_out(Connection& tx, std::string_view ingredient_id, const std::string& id, bool is_count, double quantity) {
  if (TRY(governing_count(tx, ingredient_id))) return restate(tx, ingredient_id);
  if (!is_count) return add_to_stock(tx, ingredient_id, -quantity);
  const double stock = TRY(stock_before_refused_counts(tx, ingredient_id, id));
  TRY(tx.execute_with("UPDATE ingredients SET stock = ? WHERE id = ?", stock, ingredient_id));
  return {};
}

// The stock once a refused row is on its way again or taken by the server
// (its mark cleared): a count governs, and restates it, or the change adds
// its quantity.
Result take_back(Connection& tx, std::string_view ingredient_id, bool is_count, double quantity) {
  if (is_count || TRY(governing_count(tx, ingredient_id))) return restate(tx, ingredient_id);
  return add_to_stock(tx, ingredient_id, quantity);
}

// The rows of a reference not placed yet, refused or not as `refused` says.
std::expected<std::vector<std::pair<std::string, KardexPlace>>, DbError> unplaced_rows_of(
    Connection& tx, std::string_view ref_type, std::string_view ref_id, bool refused) {
  std::string select(kPlaceColumns);
  select += refused ? "WHERE ref_id = ? AND ref_type = ? AND seq IS NULL AND refused_at IS NOT NULL ORDER BY local_order"
                    : "WHERE ref_id = ? AND ref_type = ? AND seq IS NULL AND refused_at IS NULL ORDER BY local_order";
  return tx.query_all(
      select,
      kardex_place_of,
      ref_id, ref_type);
}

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
  TRY(sale_effects::set_local_order(tx, sale_id, next_local_order(), sold_at));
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

std::expected<bool, SaleEffectFailure> record_sale_effect(Connection& tx, std::string_view sale_id,
                                                          const NewSaleEffect& effect,
                                                          const std::map<std::string, double>& deducted) {
  const auto failed = [](SaleEffectFailure::Step step, DbError error) {
    return std::unexpected(SaleEffectFailure{step, std::move(error)});
  };
  const std::int64_t order = next_local_order();
  auto inserted = sale_effects::insert_recorded_in_order(tx, sale_id, effect.lines, effect.source, effect.deducted_at,
                                                         effect.server_ingredients, order, effect.sold_at,
                                                         effect.first_sent_at);
  if (!inserted) return failed(SaleEffectFailure::Step::Insert, std::move(inserted.error()));
  if (*inserted == 0) {
    // The effect already here keeps its row: it is ordered and moves the
    // stock where it stands, and takes the stamp where it has none.
    Result moved = note_sale_effect_order(tx, sale_id, effect.sold_at);
    if (moved) moved = move_by_sale_lines(tx, sale_id, deducted);
    if (!moved) return failed(SaleEffectFailure::Step::Stock, std::move(moved.error()));
    if (!effect.first_sent_at) return false;
    return sale_effects::stamp_first_sent(tx, sale_id, *effect.first_sent_at).has_value();
  }
  // The row just written: not placed, at `order`, counting in the stock.
  const Place place{std::nullopt, order};
  // Read only for an ingredient a count governs (few are).
  std::optional<std::optional<util::Instant>> sold_at;
  for (const auto& [ingredient, quantity] : deducted) {
    if (quantity == 0) continue;
    // An ingredient no count governs (most of them) takes the deduction in
    // the statement that checks it has none; a counted one, or one that is
    // not here, is moved by its count as any change is.
    auto plain = tx.execute_with(
        "UPDATE ingredients SET stock = stock + ?1 WHERE id = ?2 AND NOT EXISTS (SELECT 1 FROM stock_movements "
        "WHERE ingredient_id = ?2 AND set_to IS NOT NULL AND refused_at IS NULL)",
        -quantity, ingredient);
    if (!plain) return failed(SaleEffectFailure::Step::Stock, std::move(plain.error()));
    if (*plain != 0) continue;
    // Counted, or not here: the count is read whole (none for an
    // ingredient that is not here).
    auto count = read_governing_count(tx, ingredient);
    if (!count) return failed(SaleEffectFailure::Step::Stock, std::move(count.error()));
    if (!sold_at) sold_at = instant_of(std::string(effect.sold_at));
    if (auto moved = add_to_stock(tx, ingredient, share_of(*count, place, true, *sold_at, -quantity)); !moved) {
      return failed(SaleEffectFailure::Step::Stock, std::move(moved.error()));
    }
  }
  return effect.first_sent_at.has_value();
}

Result place_kardex_rows(Connection& tx, const std::vector<std::string>& ids, std::int64_t seq) {
  std::string select(kPlaceColumns);
  select += "WHERE id = ?";
  for (const std::string& id : ids) {
    TRY(place_rows(tx, select, seq, id));
  }
  return {};
}

Result place_kardex_rows_of(Connection& tx, std::string_view ref_type, std::string_view ref_id, std::int64_t seq) {
  std::string select(kPlaceColumns);
  select += "WHERE ref_id = ? AND ref_type = ? AND seq IS NULL";
  return place_rows(tx, select, seq, ref_id, ref_type);
}

std::expected<std::int64_t, DbError> refuse_kardex_rows_of(Connection& tx, std::string_view ref_type,
                                                           std::string_view ref_id, std::string_view refused_at) {
  std::int64_t refused = 0;
  for (const auto& [id, row] : TRY(unplaced_rows_of(tx, ref_type, ref_id, false))) {
    refused += TRY(tx.execute_with(
        "UPDATE stock_movements SET refused_at = ? WHERE id = ? AND seq IS NULL AND refused_at IS NULL", refused_at, id));
    TRY(leave_out(tx, row.ingredient_id, id, row.is_count, row.quantity));
  }
  return refused;
}

std::expected<std::int64_t, DbError> revive_kardex_rows_of(Connection& tx, std::string_view ref_type,
                                                           std::string_view ref_id) {
  std::int64_t revived = 0;
  for (const auto& [id, row] : TRY(unplaced_rows_of(tx, ref_type, ref_id, true))) {
    revived += TRY(tx.execute_with("UPDATE stock_movements SET refused_at = NULL WHERE id = ?", id));
    TRY(take_back(tx, row.ingredient_id, row.is_count, row.quantity));
  }
  return revived;
}

namespace {

// One sale's effect as kPlaceOneSaleSelect reads it.
struct OneSaleRead {
  PlacedEffect placed;
  std::int64_t known_after = 0;
};

std::expected<std::optional<OneSaleRead>, DbError> read_one_sale(Connection& tx, std::string_view sale_id) {
  return tx.query_optional(
      kPlaceOneSaleSelect,
      [](const Row& row) {
        OneSaleRead out{placed_effect_of(row).second, row.int64(8)};
        out.placed.has_versions = row.int64(9) != 0;
        out.placed.any_count = row.int64(10) != 0;
        return out;
      },
      sale_id);
}

// Whether placing the sale whose effect is `placed` (not placed yet) at
// `seq` writes its place and nothing else: no count governs an ingredient of
// its lines, and the derivation at the place keeps them. Reads only.
std::expected<bool, DbError> places_alone(Connection& tx, std::string_view sale_id, PlacedEffect& placed,
                                          std::int64_t seq, GoverningCounts& counts) {
  if (!placed.effect.counts) return true;
  // Each of its ingredients looked at, as placing it would (kept for it).
  if (TRY(lines_counted(placed, counts))) return false;
  // The derivation at the place looks at the seq alone of where it stands.
  placed.seq = seq;
  auto keeps = derivation_keeps_lines(tx, sale_id, placed, counts);
  placed.seq.reset();
  return keeps;
}

}  // namespace

Result place_sale(Connection& tx, std::string_view sale_id, std::int64_t seq) {
  auto read = TRY(read_one_sale(tx, sale_id));
  if (!read) return {};
  // One sale placed alone moves no count: each is read once.
  GoverningCounts counts(tx, true);
  counts.know_recipes_known_after(read->known_after);
  return place_one_sale(tx, sale_id, std::move(read->placed), seq, counts);
}

Result place_sale_or_nothing(Connection& tx, std::string_view sale_id, std::int64_t seq) {
  auto read = TRY(read_one_sale(tx, sale_id));
  if (!read || read->placed.seq) return {};
  GoverningCounts counts(tx, true);
  counts.know_recipes_known_after(read->known_after);
  // Nearly every sale: its place is the one write, and a statement is
  // atomic on its own.
  if (TRY(places_alone(tx, sale_id, read->placed, seq, counts))) {
    TRY(sale_effects::place(tx, sale_id, seq));
    return {};
  }
  auto savepoint = TRY(Savepoint::begin(tx));
  if (auto placed = place_one_sale(tx, sale_id, std::move(read->placed), seq, counts); !placed) {
    (void)savepoint.rollback();
    return std::unexpected(std::move(placed.error()));
  }
  TRY(savepoint.release());
  return {};
}

Result replace_sale_lines(Connection& tx, std::string_view sale_id, const std::map<std::string, double>& lines,
                          std::optional<std::int64_t> seq) {
  auto found = TRY(placed_effect(tx, sale_id));
  // A sale whose stock was given back or kept has nothing left to move.
  if (!found || !found->derivable) return {};
  PlacedEffect placed = std::move(*found);
  const Place from = placed.effect.place;
  const Place to = seq ? Place{*seq, from.local_order} : from;
  std::map<std::string, std::pair<double, double>> taken;  // ingredient -> (before, after)
  for (const auto& [ingredient, quantity] : TRY(lines_read(tx, placed.effect.lines))) taken[ingredient].first += quantity;
  nlohmann::json written = nlohmann::json::object();
  for (const auto& [ingredient, quantity] : lines) {
    if (quantity == 0) continue;
    written[ingredient] = quantity;
    taken[ingredient].second += quantity;
  }
  const std::string text = json::dump_compact(written);
  TRY(sale_effects::set_lines_and_place(tx, sale_id, text, to.seq));
  // What the old lines took at the old place comes back, what the new ones
  // take at the new place goes.
  for (const auto& [ingredient, before_after] : taken) {
    const auto& [before, after] = before_after;
    auto count = TRY(governing_count(tx, ingredient));
    TRY(add_to_stock(tx, ingredient,
                     share_of(count, to, true, placed.effect.sold_at, -after) -
                         share_of(count, from, true, placed.effect.sold_at, -before)));
  }
  placed.effect.place = to;
  placed.effect.lines = text;
  placed.seq = to.seq;
  GoverningCounts counts(tx, false);
  return derive_sale_lines(tx, sale_id, placed, counts);
}

Result place_sales(Connection& tx, const std::vector<std::string>& sale_ids, std::int64_t seq) {
  if (sale_ids.empty()) return {};
  // One sale (a direct upload's settlement) is placed by its id alone: the
  // chunk's statements below read their ids from a JSON list, and SQLite
  // builds a table in memory for each list, which costs a sale more than the
  // reads themselves.
  if (sale_ids.size() == 1) return place_sale(tx, sale_ids.front(), seq);
  nlohmann::json array = nlohmann::json::array();
  for (const std::string& id : sale_ids) array.push_back(id);
  auto written = json::dump_compact_strict(array);
  if (!written) {
    // An id that cannot be written as JSON text as it is: each sale on its
    // own, since a replaced byte would name no sale.
    for (const std::string& id : sale_ids) TRY(place_sale(tx, id, seq));
    return {};
  }
  const std::string ids = std::move(*written);
  auto read = TRY(tx.query_all(
      std::string(kPlacedEffectSelect) + "WHERE e.sale_id IN (SELECT value FROM json_each(?))", placed_effect_of,
      ids));
  std::map<std::string, PlacedEffect> effects;
  for (auto& [id, effect] : read) {
    effect.without_recipes = true;
    effects.emplace(std::move(id), std::move(effect));
  }
  // The sales with a product that has a recipe here or a version of one,
  // read once for the chunk (the same tests the derivation makes).
  auto with_recipes = TRY(tx.query_all(
      "SELECT DISTINCT i.sale_id FROM sale_items i WHERE i.sale_id IN (SELECT value FROM json_each(?)) AND "
      "(EXISTS (SELECT 1 FROM recipe_versions v WHERE " BELMO_SAME_PRODUCT("v.product_id") ") OR "
      "EXISTS (SELECT 1 FROM recipes r WHERE " BELMO_SAME_PRODUCT("r.product_id") "))",
      [](const Row& row) { return row.text(0); }, ids));
#undef BELMO_SAME_PRODUCT
  for (const std::string& id : with_recipes) {
    if (auto found = effects.find(id); found != effects.end()) found->second.without_recipes = false;
  }
  // Every sale of the chunk not placed yet takes its place in one
  // statement: what derives a sale's lines reads its own row, the counts and
  // the recipes, never another sale's place, so writing them all first
  // leaves the same rows as writing each before its derivation.
  TRY(sale_effects::place_each_of(tx, ids, seq));
  // In the order given, as placing them one by one would: the counts stay
  // the ones first read, since no sale placed here moves one.
  GoverningCounts counts(tx, true);
  for (const std::string& id : sale_ids) {
    auto found = effects.find(id);
    if (found == effects.end()) continue;
    PlacedEffect placed = std::move(found->second);
    effects.erase(found);  // an id given twice is placed already
    TRY(place_one_sale(tx, id, std::move(placed), seq, counts, PlaceRow::Written));
  }
  return {};
}

Result note_recipe_version(Connection& tx, std::string_view product_id, std::int64_t seq,
                           const RecipeComponents& components) {
  if (product_id.empty()) return {};
  if (!TRY(write_recipe_version(tx, product_id, seq, components))) return {};
  return derive_sales_governed_by(tx, product_id, seq);
}

Result note_recipes_read_at(Connection& tx, std::int64_t seq,
                            const std::vector<std::pair<std::string, RecipeComponents>>& recipes) {
  if (seq > TRY(recipes_known_after(tx))) {
    TRY(tx.execute_with("INSERT OR IGNORE INTO recipe_versions (product_id, seq, ingredient_id, quantity) "
                        "VALUES ('', ?, '', 0)",
                        seq));
  }
  for (const auto& [product, components] : recipes) TRY(note_recipe_version(tx, product, seq, components));
  return {};
}

Result restate(Connection& tx, std::string_view ingredient_id) {
  auto count = TRY(governing_count(tx, ingredient_id));
  if (!count) return {};
  double stock = count->effective_stock.value_or(count->set_to);
  for (const Change& change : TRY(changes_of(tx, ingredient_id, std::nullopt))) {
    stock += share_of(count, change.place, change.is_sale, change.sold_at, change.quantity);
  }
  TRY(tx.execute_with("UPDATE ingredients SET stock = ? WHERE id = ?", stock, ingredient_id));
  return {};
}

std::expected<KardexPruneSlice, DbError> prune_kardex_slice(Connection& tx, std::string_view created_before,
                                                            const std::optional<KardexSliceEnd>& after,
                                                            std::int64_t limit) {
  struct Candidate {
    std::string id;
    std::string ingredient_id;
    Place place;
    std::string created_at;
  };
  const auto candidate = [](const Row& row) {
    return Candidate{row.text(0), row.text(1), place_at(row, 2), row.text(4)};
  };
  // In the order of idx_stock_movements_created, from where the last slice
  // stopped: each slice is one range of the index, however many rows the
  // earlier slices kept.
  auto candidates =
      after ? TRY(tx.query_all("SELECT id, ingredient_id, seq, local_order, created_at FROM stock_movements "
                               "WHERE created_at <= ?1 AND (created_at < ?1 OR id > ?2) "
                               "ORDER BY created_at DESC, id ASC LIMIT ?3",
                               candidate, after->created_at, after->id, limit))
            : TRY(tx.query_all("SELECT id, ingredient_id, seq, local_order, created_at FROM stock_movements "
                               "WHERE created_at < ?1 ORDER BY created_at DESC, id ASC LIMIT ?2",
                               candidate, created_before, limit));
  CountsSeen counts(tx);
  KardexPruneSlice slice;
  for (const Candidate& row : candidates) {
    const std::optional<Count>& count = *TRY(counts.of(row.ingredient_id));
    if ((count && count->id == row.id) || still_counts(count, row.place)) continue;
    slice.deleted += TRY(tx.execute_with("DELETE FROM stock_movements WHERE id = ?", row.id));
  }
  if (std::cmp_equal(candidates.size(), limit) && !candidates.empty()) {
    slice.last = KardexSliceEnd{candidates.back().created_at, candidates.back().id};
  }
  return slice;
}

std::expected<std::int64_t, DbError> prune_kardex_rows(Connection& tx, std::string_view created_before) {
  constexpr std::int64_t kSlice = 500;
  std::int64_t deleted = 0;
  std::optional<KardexSliceEnd> after;
  do {
    const KardexPruneSlice slice = TRY(prune_kardex_slice(tx, created_before, after, kSlice));
    deleted += slice.deleted;
    after = slice.last;
  } while (after);
  return deleted;
}

std::expected<EffectPruneSlice, DbError> prune_sale_effects_slice(Connection& tx, std::string_view closed_before,
                                                                std::string_view written_before,
                                                                const EffectSliceStart& from, std::int64_t limit) {
  struct Candidate {
    std::string sale_id;
    std::string at;
    std::int64_t rowid = 0;
  };
  const auto candidate = [](const Row& row) { return Candidate{row.text(0), row.text(1), row.int64(2)}; };
  // Each walk is one range of its time index in the index's own order (the
  // time, then the rowid it keeps), from where the last slice stopped; the
  // first slice of a walk has no lower bound, so that it picks exactly what
  // the age rule picks.
  const bool restored = from.walk == EffectSliceStart::Walk::Restored;
  const std::string_view cutoff = restored ? closed_before : written_before;
  // The two walks' statements, alike but for the time column they walk.
  struct WalkStatements {
    std::string_view first;
    std::string_view next;
  };
  static constexpr WalkStatements kRestored{
      "SELECT sale_id, restored_at, rowid FROM sale_stock_effects "
      "WHERE restored_at < ?1 ORDER BY restored_at, rowid LIMIT ?2",
      "SELECT sale_id, restored_at, rowid FROM sale_stock_effects "
      "WHERE restored_at >= ?2 AND restored_at < ?1 AND (restored_at > ?2 OR rowid > ?3) "
      "ORDER BY restored_at, rowid LIMIT ?4"};
  static constexpr WalkStatements kWritten{
      "SELECT sale_id, deducted_at, rowid FROM sale_stock_effects "
      "WHERE deducted_at < ?1 ORDER BY deducted_at, rowid LIMIT ?2",
      "SELECT sale_id, deducted_at, rowid FROM sale_stock_effects "
      "WHERE deducted_at >= ?2 AND deducted_at < ?1 AND (deducted_at > ?2 OR rowid > ?3) "
      "ORDER BY deducted_at, rowid LIMIT ?4"};
  const WalkStatements& walk = restored ? kRestored : kWritten;
  const std::vector<Candidate> candidates =
      from.after ? TRY(tx.query_all(walk.next, candidate, cutoff, from.after->at, from.after->rowid, limit))
                 : TRY(tx.query_all(walk.first, candidate, cutoff, limit));
  CountsSeen counts(tx);
  EffectPruneSlice slice;
  for (const Candidate& row : candidates) {
    auto effect = TRY(sale_effect(tx, row.sale_id));
    if (!effect) continue;
    bool needed = false;
    for (const auto& [ingredient, quantity] : TRY(lines_of(tx, effect->lines))) {
      const std::optional<Count>& count = *TRY(counts.of(ingredient));
      // A sale made after the counted moment that the count stands after
      // still comes out of it while the server has stated no figure.
      const bool unseen = count && !count->effective_stock && count->counted_at && effect->sold_at &&
                          *effect->sold_at > *count->counted_at;
      needed = needed || (effect->counts && (still_counts(count, effect->place) || unseen));
    }
    if (needed) continue;
    slice.deleted += TRY(sale_effects::remove(tx, row.sale_id));
  }
  // A row both walks pick is looked at twice; what is decided of it does
  // not depend on the other effects, so the second look decides the same.
  if (std::cmp_equal(candidates.size(), limit) && !candidates.empty()) {
    slice.next = EffectSliceStart{from.walk, EffectSliceEnd{candidates.back().at, candidates.back().rowid}};
  } else if (restored) {
    slice.next = EffectSliceStart{EffectSliceStart::Walk::Written, std::nullopt};
  }
  return slice;
}

std::expected<std::int64_t, DbError> prune_sale_effects(Connection& tx, std::string_view closed_before,
                                                        std::string_view written_before) {
  constexpr std::int64_t kSlice = 500;
  std::int64_t deleted = 0;
  std::optional<EffectSliceStart> from = EffectSliceStart{};
  do {
    const EffectPruneSlice slice = TRY(prune_sale_effects_slice(tx, closed_before, written_before, *from, kSlice));
    deleted += slice.deleted;
    from = slice.next;
  } while (from);
  return deleted;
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
