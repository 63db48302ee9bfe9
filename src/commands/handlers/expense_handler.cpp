// The expense commands. "get_expenses" answers keyset pages, latest date
// first; "create_expenses" launches its push with the form's purchase lines;
// "delete_expenses" answers a failure with the error's display text
// ("Unknown error"); "mark_expense_voided" only writes the local void.
#include "commands/handlers/expense_handler.hpp"

#include "commands/client_ids.hpp"
#include "commands/handlers/entity_commands.hpp"
#include "db/pool.hpp"
#include "modules/entity_push/launch.hpp"
#include "modules/expenses/push.hpp"
#include "modules/expenses/voids.hpp"
#include "modules/factories.hpp"
#include "modules/expenses/services.hpp"
#include "util/log.hpp"

#include <algorithm>
#include <array>

namespace belmo::commands {
namespace {

constexpr std::uint32_t kDefaultPageLimit = 20;
constexpr std::uint32_t kMaxPageLimit = 1000;

// Traits for the shared update and delete only. `Form`, `create` and `push_create` are absent, so
// `entity::register_all` would not compile with this type; listing and creating have their own
// bodies below.
struct ExpenseCommands {
  using Data = records::ExpenseUpdate;
  using Record = records::Expense;
  static constexpr bool kDeleteFailsAsText = true;
  static auto build() { return modules::build_expense_controller(); }
  static auto update(const expenses::ExpenseController& c, std::string_view id, const Data& data) {
    return expenses::services::update(c, id, data);
  }
  static auto delete_(const expenses::ExpenseController& c, std::string_view id) {
    return expenses::services::delete_(c, id);
  }
  static void push_update(std::optional<std::int64_t> row_id, const Record& stored) {
    entity_push::launch(&expenses::try_sync::update, row_id, stored);
  }
  static void push_delete(const std::string& id, std::optional<std::int64_t> row_id) {
    entity_push::launch(&expenses::try_sync::remove, row_id, id);
  }
};

// "<date>|<id>", split at the first bar (the id may hold more); without a
// bar there is no cursor.
std::optional<expenses::PageCursor> cursor_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Only the first bar counts: "D|a|b" gives the date "D" and the id "a|b".
  const auto bar = text->find('|');
  if (bar == std::string::npos) return std::nullopt;
  return expenses::PageCursor{text->substr(0, bar), text->substr(bar + 1)};
}

Reply get_expenses(const Arguments& args) {
  auto limit = args.optional_whole("limit");
  if (!limit) return reply_argument_error(limit.error());
  // The text arguments, read in this order.
  constexpr std::array<std::string_view, 5> kTextKeys = {"cursor", "category", "supplierId", "from", "to"};
  // Slots follow the order of `kTextKeys`, and the assignments to `query` below rely on it by
  // index (0 is the cursor, 4 is "to"), so a reordered key list needs those changed too.
  std::array<std::optional<std::string>, kTextKeys.size()> texts;
  for (std::size_t i = 0; i < kTextKeys.size(); ++i) {
    // `read` is a result around an optional: a failed read ends the command, while an absent
    // argument just leaves its slot empty.
    auto read = args.optional_text(kTextKeys[i]);
    if (!read) return reply_argument_error(read.error());
    texts[i] = std::move(*read);
  }

  expenses::PageQuery query;
  // An absent limit gives 20, a limit of 0 becomes 1 and 5000 becomes 1000. std::clamp needs its
  // three arguments to be of one type, hence the explicit `std::uint32_t{1}`.
  query.limit = std::clamp(limit->value_or(kDefaultPageLimit), std::uint32_t{1}, kMaxPageLimit);
  query.cursor = cursor_of(texts[0]);
  query.category = std::move(texts[1]);
  query.supplier_id = std::move(texts[2]);
  query.from = std::move(texts[3]);
  query.to = std::move(texts[4]);

  auto controller = modules::build_expense_controller();
  if (!controller) return reply_error(controller.error());
  auto page = expenses::services::get_page(*controller, query);
  if (!page) return reply_error(page.error());
  // Comes after the page has been read, so a failed read starts no pull and the reply does not
  // wait for one.
  outbox::start_pull_job();
  // The response is built with the clamped limit the query ran with, not with the number the front
  // end sent.
  return reply_record(records::GetExpensesResponse::page(std::move(*page), query.limit));
}

Reply create_expenses(const Arguments& args) {
  auto form = args.record<records::ExpenseCreate>("data");
  if (!form) return reply_argument_error(form.error());
  // Checked before the controller is built, so a refused client id stores nothing and launches no
  // push.
  if (auto bad = client_id_error(args, "data", form->id)) return reply_argument_error(*bad);
  auto controller = modules::build_expense_controller();
  if (!controller) return reply_error(controller.error());
  // The repository wakes the drain when it queued the create.
  auto stored = expenses::services::create(*controller, *form);
  if (!stored) return reply_error(stored.error());
  // Reached only once the create succeeded. The purchase lines are taken from the form, while the
  // expense itself is the stored record.
  entity_push::launch_create(&expenses::try_sync::create, *stored, form->inventory_entries);
  return reply_record(*stored);
}

Reply mark_expense_voided(const Arguments& args) {
  auto expense_id = args.text("expenseId");
  if (!expense_id) return reply_argument_error(expense_id.error());
  auto voided_at = args.optional_text("voidedAt");
  if (!voided_at) return reply_argument_error(voided_at.error());
  // This command takes the pool directly instead of building a controller. When there is no pool,
  // the cause goes to the log and the front end gets just the unknown error.
  auto pool = db::get_pool();
  if (!pool) {
    util::log::error(pool.error());
    return reply_error(http::CommandError::unknown());
  }
  auto done = expenses::mark_expense_voided(*pool, *expense_id, *voided_at);
  if (!done) return reply_error(done.error());
  return reply_null();
}

}  // namespace

// Registered one by one because only update and delete come from the shared templates. The shared
// list is a text command, whereas `get_expenses` returns a `Reply` and so goes through
// `register_command` like the others.
void register_expense_commands() {
  register_command("get_expenses", get_expenses);
  register_command("create_expenses", create_expenses);
  register_command("update_expenses", entity::update<ExpenseCommands>);
  register_command("delete_expenses", entity::remove<ExpenseCommands>);
  register_command("mark_expense_voided", mark_expense_voided);
}

}  // namespace belmo::commands
