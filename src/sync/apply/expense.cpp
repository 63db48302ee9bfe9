#include "http/db_failure.hpp"
#include "sync/apply/element.hpp"

#include "db/pool.hpp"
#include "modules/expenses/services.hpp"
#include "modules/expenses/voids.hpp"
#include "records/expense.hpp"
#include "records/sync_event.hpp"
#include "sync/apply/entity_applier.hpp"
#include "util/log.hpp"
#include "util/clock.hpp"
#include "util/time.hpp"
#include "util/try.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

namespace belmo::sync {
namespace {

using namespace apply_detail;

constexpr std::string_view kExpensesChanged = "sync:expenses";

Read<records::Expense> read_expense(const nlohmann::json& data) {
  auto expense = records::expense_from_json_value(data);
  if (!expense) return std::unexpected(http::CommandError::parse_error());
  return std::move(*expense);
}

// The void time the server's voidedAt stands for: a non-empty text as it
// is; any other value that says "voided" (true, a number, an array, an
// object) the current time; none while the expense is in force.
std::optional<std::string> voided_at_text(const std::optional<nlohmann::json>& voided_at) {
  if (!voided_at) return std::nullopt;
  const nlohmann::json& v = *voided_at;
  if (v.is_string()) {
    auto text = v.get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  if (v.is_null() || (v.is_boolean() && !v.get<bool>())) return std::nullopt;
  return util::to_rfc3339(util::now());
}

ApplyResult write(const db::SharedPool& pool, const expenses::ExpenseController& c, const records::Event& event) {
  using records::SyncEventType;
  switch (event.type) {
    case SyncEventType::DELETE: {
      auto id = TRY(delete_id(event.data));
      return expenses::services::delete_(c, id);
    }
    case SyncEventType::CREATE: {
      // The void of an expense that arrives voided comes with a later UPDATE;
      // the server's inventory movements are its own, not recorded again.
      auto e = TRY(read_expense(event.data));
      return done(expenses::services::create(c, records::creation_of(e)));
    }
    case SyncEventType::UPDATE: {
      auto e = TRY(read_expense(event.data));
      TRY(expenses::services::update(c, e.id, records::update_of(e)));
      // Written also when there is none: a void the server undid is undone here.
      if (auto voided = expenses::set_expense_voided_at(pool, e.id, voided_at_text(e.voided_at)); !voided) {
        util::log::warn("No se pudo guardar la anulación del gasto {}: {:?}", e.id, voided.error());
      }
      return {};
    }
    case SyncEventType::EXTRA:
    case SyncEventType::Unknown: break;
  }
  print_unhandled(records::path_of(records::SyncModule::Expense));
  return {};
}

}  // namespace

ApplyResult apply_expense_event(const records::Event& event) {
  auto pool = db::get_pool();
  if (!pool) return http::db_failure("", pool.error());
  const auto controller = std::make_shared<const expenses::ExpenseRepository>(*pool);
  auto written = write(*pool, controller, event);
  if (written) notify_front_end(kExpensesChanged);
  return written;
}

}  // namespace belmo::sync
