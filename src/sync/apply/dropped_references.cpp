#include "sync/apply/dropped_references.hpp"

#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "http/db_failure.hpp"
#include "records/sync_enums.hpp"
#include "records/sync_event.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <type_traits>
#include <utility>

namespace belmo::sync {

namespace {

constexpr std::string_view kCategoryExists = "SELECT EXISTS(SELECT 1 FROM categories WHERE id = ?)";

constexpr std::string_view kKeepCategory =
    "INSERT INTO dropped_references (entity, entity_id, target, target_id, dropped_at) "
    "VALUES ('product', ?1, 'category', ?2, ?3) "
    "ON CONFLICT(entity, entity_id, target) DO UPDATE SET target_id = excluded.target_id, "
    "dropped_at = excluded.dropped_at WHERE dropped_references.target_id <> excluded.target_id";

constexpr std::string_view kAnyForProduct =
    "SELECT EXISTS(SELECT 1 FROM dropped_references WHERE entity = 'product' AND entity_id = ? "
    "AND target = 'category')";
constexpr std::string_view kForgetForProduct =
    "DELETE FROM dropped_references WHERE entity = 'product' AND entity_id = ? AND target = 'category'";

constexpr std::string_view kAnyNamingCategory =
    "SELECT EXISTS(SELECT 1 FROM dropped_references WHERE target = 'category' AND target_id = ?)";

// Only a product still without a category takes it back, and only one with
// no change of its own on the way: a category set here since, or a queued
// edit that states the product as this till now holds it, is newer than the
// event that named the category (once uploaded, the server's copy of the
// product is read back and noted again).
constexpr std::string_view kGiveCategoryBack =
    "UPDATE products SET category = ?1 WHERE category IS NULL AND id IN "
    "(SELECT entity_id FROM dropped_references WHERE target = 'category' AND target_id = ?1 "
    "AND entity = 'product') "
    "AND NOT EXISTS (SELECT 1 FROM outbox WHERE outbox.entity = 'product' AND outbox.entity_id = products.id "
    "AND outbox.dead_at IS NULL)";

constexpr std::string_view kForgetNamingCategory =
    "DELETE FROM dropped_references WHERE target = 'category' AND target_id = ?";

constexpr std::string_view kNoteLead = "[sync] no se pudo anotar la categoría que nombra el producto: ";
constexpr std::string_view kGiveBackLead =
    "[sync] no se pudo devolver la categoría a los productos que la nombraban: ";

// Gives category `id` back to the products that named it before it arrived;
// answers how many took it.
std::expected<std::int64_t, db::DbError> give_back_on(db::Connection& connection, std::string_view id) {
  // Most categories are named by nothing kept: a read, and no write turn.
  const bool waited_for = TRY(connection.query_one(kAnyNamingCategory, [](const db::Row& r) { return r.int64(0) != 0; },
                                                   id));
  if (!waited_for) return 0;
  auto tx = TRY(db::Transaction::begin(connection, db::TransactionKind::Immediate));
  const std::int64_t given = TRY(connection.execute_with(kGiveCategoryBack, id));
  TRY(connection.execute_with(kForgetNamingCategory, id));
  TRY(tx.commit());
  return given;
}

// `work` on a connection of the business's pool; its error, or the pool's,
// printed red after `lead`.
template <class Work, class T = typename std::invoke_result_t<Work&, db::Connection&>::value_type>
std::expected<T, http::CommandError> on_pool(std::string_view lead, Work work) {
  auto pool = db::get_pool();
  if (!pool) return http::db_failure(lead, pool.error());
  auto done = db::with_connection(*pool, work);
  if (!done) return http::db_failure(lead, done.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*done);
  }
}

}  // namespace

ReferenceNote note_product_category(db::Connection& connection, std::string_view product_id,
                                    const std::optional<std::string>& category) {
  if (category) {
    const bool here = TRY(connection.query_one(kCategoryExists, [](const db::Row& r) { return r.int64(0) != 0; },
                                               *category));
    if (!here) {
      TRY(connection.execute_with(kKeepCategory, product_id, *category, util::to_rfc3339(util::now())));
      return {};
    }
  }
  return forget_product_references(connection, product_id);
}

ReferenceNote forget_product_references(db::Connection& connection, std::string_view product_id) {
  // Almost every product has nothing kept: a read, and no write on the pool.
  const bool kept = TRY(connection.query_one(kAnyForProduct, [](const db::Row& r) { return r.int64(0) != 0; },
                                             product_id));
  if (kept) TRY(connection.execute_with(kForgetForProduct, product_id));
  return {};
}

ApplyResult note_product_category(std::string_view product_id, const std::optional<std::string>& category) {
  return on_pool(kNoteLead, [&](db::Connection& c) { return note_product_category(c, product_id, category); });
}

ApplyResult forget_product_references(std::string_view product_id) {
  return on_pool(kNoteLead, [&](db::Connection& c) { return forget_product_references(c, product_id); });
}

ApplyResult give_category_back(std::string_view category_id) {
  const auto given = TRY(on_pool(kGiveBackLead, [&](db::Connection& c) { return give_back_on(c, category_id); }));
  if (given > 0) {
    util::log::plain("[sync] llegó la categoría {}: {} producto(s) que la nombraban antes la recuperan", category_id,
                     given);
  }
  return {};
}

ApplyResult settle_references_to(const records::Event& event) {
  if (event.module != records::SyncModule::Category) return {};
  switch (event.type) {
    case records::SyncEventType::CREATE:
    case records::SyncEventType::UPDATE: {
      const std::optional<std::string> id = records::json_entity_id(event);
      if (!id) return {};
      return give_category_back(*id);
    }
    case records::SyncEventType::DELETE: {
      if (!event.data.is_string()) return {};
      const std::string id = event.data.get<std::string>();
      return on_pool(kGiveBackLead, [&](db::Connection& c) -> ReferenceNote {
        TRY(c.execute_with(kForgetNamingCategory, id));
        return {};
      });
    }
    case records::SyncEventType::EXTRA:
    case records::SyncEventType::Unknown: break;
  }
  return {};
}

}  // namespace belmo::sync
