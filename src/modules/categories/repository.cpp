#include "modules/categories/repository.hpp"

#include "db/row_decoders.hpp"
#include "db/transaction.hpp"
#include "json/write.hpp"
#include "outbox/adoption.hpp"
#include "outbox/base.hpp"
#include "outbox/queue.hpp"
#include "runtime/drain_signal.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

#include <fmt/format.h>

#include <optional>

namespace belmo::categories {
namespace {

using http::CommandError;

constexpr std::string_view kEntity = "category";
constexpr std::string_view kSelectAll = "SELECT id, name, orden_index FROM categories";
constexpr std::string_view kSelectById = "SELECT id, name, orden_index FROM categories WHERE id = ?";
constexpr std::string_view kInsert =
    "INSERT INTO categories (id, name, orden_index) VALUES (?, ?, ?) ON CONFLICT(id) DO NOTHING";
constexpr std::string_view kUpdate = "UPDATE categories SET name = ?, orden_index = ? WHERE id = ?";
constexpr std::string_view kDelete = "DELETE FROM categories WHERE id = ?";

CommandError fail(std::string_view words, const db::DbError& error) {
  util::log::error(fmt::format("{}{}", words, error.pool_text()));
  return CommandError::unknown();
}

std::int64_t orden_of(const records::CategoryCreate& form) { return form.orden_index.value_or(0); }

Result<records::Category> read_category_in_tx(db::Connection& tx, std::string_view id) {
  auto row = tx.query_one(kSelectById, db::category_from_row, id);
  if (!row) return std::unexpected(CommandError::unknown());
  return std::move(*row);
}

}  // namespace

Result<std::vector<records::Category>> CategoryRepository::get_all() const {
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(CommandError::unknown());
  auto rows = lease->connection().query_all(kSelectAll, db::category_from_row);
  if (!rows) return std::unexpected(CommandError::unknown());
  return std::move(*rows);
}

Result<records::Category> CategoryRepository::get_by_id(std::string_view id) const {
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(CommandError::unknown());
  return read_category_in_tx(lease->connection(), id);
}

Result<records::Category> CategoryRepository::create(const records::CategoryCreate& form) const {
  const std::string id = form.id.value_or(util::new_uuid_v4());
  bool inserted = false;
  {
    auto lease = pool_->acquire();
    if (!lease) return std::unexpected(fail("Transaction begin error: ", lease.error()));
    db::Connection& c = lease->connection();
    auto tx = db::Transaction::begin(c, db::TransactionKind::Immediate);
    if (!tx) return std::unexpected(fail("Transaction begin error: ", tx.error()));
    auto changed = c.execute_with(kInsert, id, form.name, orden_of(form));
    if (!changed) return std::unexpected(fail("Insert category error: ", changed.error()));
    inserted = *changed > 0;
    if (inserted) {
      auto stored = read_category_in_tx(c, id);
      if (!stored) return std::unexpected(stored.error());
      const std::string payload = json::to_json_text(*stored);
      if (auto ok = outbox::enqueue_unless_applying(c, kEntity, id, "create", payload); !ok) {
        return std::unexpected(ok.error());
      }
    }
    if (auto ok = tx->commit(); !ok) return std::unexpected(fail("Transaction commit error: ", ok.error()));
  }
  if (inserted) runtime::signal_drain();
  return get_by_id(id);
}

Result<records::Category> CategoryRepository::update(std::string_view id, const records::CategoryCreate& form) const {
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(fail("Transaction begin error: ", lease.error()));
  db::Connection& c = lease->connection();
  auto tx = db::Transaction::begin(c, db::TransactionKind::Immediate);
  if (!tx) return std::unexpected(fail("Transaction begin error: ", tx.error()));
  std::string base;
  if (auto before = read_category_in_tx(c, id)) base = json::to_json_text(*before);
  if (auto ok = c.execute_with(kUpdate, form.name, orden_of(form), id); !ok) {
    return std::unexpected(fail("Update category order, error: ", ok.error()));
  }
  auto stored = read_category_in_tx(c, id);
  if (!stored) return std::unexpected(stored.error());
  const std::string payload = json::to_json_text(*stored);
  if (auto ok = outbox::enqueue_update_with_base(c, kEntity, id, payload, base); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = tx->commit(); !ok) return std::unexpected(fail("Transaction commit error: ", ok.error()));
  return std::move(*stored);
}

Result<void> CategoryRepository::delete_(std::string_view id) const {
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(fail("Transaction begin error: ", lease.error()));
  db::Connection& c = lease->connection();
  auto tx = db::Transaction::begin(c, db::TransactionKind::Immediate);
  if (!tx) return std::unexpected(fail("Transaction begin error: ", tx.error()));
  if (auto ok = c.execute_with(kDelete, id); !ok) return std::unexpected(fail("Delete category error: ", ok.error()));
  if (auto ok = outbox::enqueue_and_notify(c, kEntity, id, "delete", id); !ok) return std::unexpected(ok.error());
  if (auto ok = tx->commit(); !ok) return std::unexpected(fail("Transaction commit error: ", ok.error()));
  return {};
}

Result<void> CategoryRepository::reconcile_id(std::string_view old_id, std::string_view new_id) const {
  return outbox::adopt_server_category_id(pool_, old_id, new_id);
}

}  // namespace belmo::categories
