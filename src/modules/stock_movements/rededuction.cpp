/*
 * Picks the sales that reached the server after its ingredient list was read and deducts their
 * recipe quantities from the newly created ingredients. Each sale is checked and written in its
 * own immediate transaction. The new lines are merged into the sale's stored effect together with
 * the stock move, so a repeated run finds them there and does not deduct twice.
 */
#include "modules/stock_movements/rededuction.hpp"

#include "db/sale_effects.hpp"
#include "db/sale_rows.hpp"

#include "db/main_database.hpp"
#include "db/stock_ledger.hpp"
#include "db/transaction.hpp"
#include "json/bounded.hpp"
#include "json/dump.hpp"
#include "modules/sales/stock_effects.hpp"
#include "modules/sales/void_server_return.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

namespace belmo::stock_movements {
namespace {

// Both pointers borrow from the caller's list of sales, so a candidate must not outlive that
// vector or survive a change to it.
struct Candidate {
  const std::string* id;
  const records::QuantityMap* skipped;
};

// Absent and unreadable text give the same empty result, which is what lets a malformed
// committedAt fall back to receivedAt.
std::optional<util::Instant> instant_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = util::parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

bool reached_server_after_read(const ServerSaleRead& sale, const IngredientReadTime& read) {
  switch (read.kind) {
    case IngredientReadTime::Kind::Exact: {
      // A readable committedAt decides alone: with a read at 10:00:00, a commit at 09:59:59 and a
      // receipt at 10:00:02, the answer is false.
      if (auto committed = instant_of(sale.committed_at)) return read.at < *committed;
      if (auto received = instant_of(sale.received_at)) return read.at < *received;
      return false;
    }
    case IngredientReadTime::Kind::Approximate: {
      auto received = instant_of(sale.received_at);
      // The margin is inclusive: for an estimated read at 10:00:00, a receipt at 10:00:00.999 does
      // not count and one at 10:00:01 does.
      return received && *received >= read.at + std::chrono::seconds(1);
    }
    case IngredientReadTime::Kind::None: return false;
  }
  return false;
}

namespace {

// Text that is not an array of strings counts as an empty list. One wrong element drops the ones
// before it too, so ["a", 3] gives nothing.
std::vector<std::string> server_ingredients_of(const std::string& text) {
  std::vector<std::string> out;
  auto parsed = json::parse_bounded(text);
  if (parsed.is_discarded() || !parsed.is_array()) return out;
  for (const auto& item : parsed) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

struct Effect {
  std::string lines;
  std::optional<std::string> restored_at;
  std::string server_ingredients;
};

// One candidate's transaction; true when something was deducted.
std::expected<bool, db::DbError> rededuct_sale(db::Connection& c, const Candidate& sale,
                                               const std::set<std::string>& new_ingredients,
                                               const std::string& deducted_at) {
  // Immediate takes the write lock before the checks, so the sale cannot be voided by another
  // connection between them and the deduction. The early returns below leave the transaction
  // uncommitted with nothing written.
  auto tx = TRY(db::Transaction::begin(c, db::TransactionKind::Immediate));
  auto active = TRY(db::sale_rows::is_active(c, *sale.id));
  if (!active) return false;

  auto effect = TRY(c.query_optional(
      "SELECT lines, source, restored_at, server_ingredients FROM sale_stock_effects WHERE sale_id = ?",
      [](const db::Row& r) {
        return Effect{r.text(0), r.is_null(2) ? std::nullopt : std::optional<std::string>(r.text(2)), r.text(3)};
      },
      *sale.id));
  if (effect && effect->restored_at) return false;
  std::map<std::string, double> lines;
  std::vector<std::string> server;
  if (effect) {
    lines = sales::parse_effect_lines(effect->lines).value_or(std::map<std::string, double>{});
    server = server_ingredients_of(effect->server_ingredients);
  }

  auto used = TRY(db::sale_rows::recipe_use(c, *sale.id));

  bool deducted = false;
  std::map<std::string, double> taken;
  for (const auto& [ingredient, sum] : used) {
    // Rounding comes before the zero test, so a sum that rounds to nothing adds no line.
    const double quantity = records::rounded_quantity(sum);
    if (quantity == 0 || !new_ingredients.contains(ingredient) || lines.contains(ingredient) ||
        sale.skipped->contains(ingredient)) {
      continue;
    }
    // `taken` holds only this run's deductions and `lines` the whole effect. With flour 2 already
    // in the lines and a recipe using flour 2 and new milk 0.5, `taken` is milk 0.5 and `lines`
    // holds both.
    taken[ingredient] = quantity;
    lines[ingredient] = quantity;
    deducted = true;
  }
  if (!deducted) return false;

  for (const auto& [ingredient, sum] : used) {
    if (!sale.skipped->contains(ingredient) && std::find(server.begin(), server.end(), ingredient) == server.end()) {
      server.push_back(ingredient);
    }
  }
  // An ingredient is listed either as deducted here or as the server's, not both. If the recipe
  // uses flour, milk and salt and the lines hold flour and milk, only salt stays. Sorting makes
  // the stored text independent of the order of insertion.
  std::erase_if(server, [&](const std::string& id) { return lines.contains(id); });
  std::sort(server.begin(), server.end());
  const std::string server_text = json::dump_compact(nlohmann::json(server));

  TRY(effect ? db::sale_effects::set_rededucted(c, *sale.id, sales::effect_lines_json(lines), server_text)
             : db::sale_effects::insert_rededucted(c, *sale.id, sales::effect_lines_json(lines), deducted_at,
                                                   server_text));
  // Only an effect created here needs its place in the order noted, taken from the sale's creation
  // time; an existing one keeps its own.
  if (!effect) {
    auto sold_at = TRY(db::sale_rows::created_at_of(c, *sale.id));
    TRY(db::stock::note_sale_effect_order(c, *sale.id, sold_at));
  }
  // Passing `lines` instead would deduct the earlier quantities a second time.
  TRY(db::stock::move_by_sale_lines(c, *sale.id, taken));
  TRY(tx.commit());
  return true;
}

}  // namespace

void rededuct_sales_after_snapshot(const std::vector<ServerSaleRead>& sales, const IngredientReadTime& read_time,
                                   const std::set<std::string>& new_ingredients) {
  std::vector<Candidate> candidates;
  for (const ServerSaleRead& sale : sales) {
    if (reached_server_after_read(sale, read_time)) candidates.push_back({&sale.id, &sale.stock_skipped_by_count});
  }
  // Leaving here avoids opening a database connection when there is nothing to deduct.
  if (candidates.empty() || new_ingredients.empty()) return;

  auto connection = db::open_database();
  if (!connection) {
    util::log::error("Full resync: no se pudieron descontar las ventas posteriores a la lectura de insumos: {}",
                     connection.error().text());
    return;
  }
  const std::string deducted_at = util::to_rfc3339(util::now());
  std::size_t treated = 0;
  for (const Candidate& candidate : candidates) {
    auto done = rededuct_sale(*connection, candidate, new_ingredients, deducted_at);
    // The first failure ends the run. Sales already committed keep their deductions, but the
    // closing summary is not logged.
    if (!done) {
      util::log::error("Full resync: no se pudieron descontar las ventas posteriores a la lectura de insumos: {}",
                       done.error().text());
      return;
    }
    if (*done) ++treated;
  }
  if (treated > 0) {
    util::log::plain(
        "Full resync: {} venta(s) llegaron al servidor después de leer los insumos; se descontaron de los insumos "
        "nuevos",
        treated);
  }
}

}  // namespace belmo::stock_movements
