/*
 * Reads the errors stored on queued rows, picks out the records they name as missing, and inserts
 * a create row for each one that can be rebuilt from the local tables. The text passes through
 * `missing_reference_text`, which matches it against a table of kinds built once and yields
 * references pointing into that table. `enqueue_missing_references` then drops repeats, skips
 * references that already have a create or have no readable local record, and gives the others
 * sequence numbers below the lowest in the queue. The drain is woken once, after the last insert.
 */
#include "outbox/repair.hpp"

#include "http/db_failure.hpp"
#include "json/dump.hpp"
#include "outbox/diagnosis.hpp"
#include "outbox/queue.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"
#include "runtime/drain_signal.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <set>
#include <utility>

namespace belmo::outbox {

namespace {

constexpr std::string_view LABEL_OPEN = "encolar las referencias que faltan en el servidor";

// The JSON type follows the type stored in the cell, not the column's declared type: a price
// stored as integer 12 goes out as 12, one stored as real 12.5 as 12.5. Blobs and nulls both
// become null.
nlohmann::ordered_json cell_value(const db::Row& row, int index) {
  switch (row.storage_class(index)) {
    case db::StorageClass::Integer:
      return row.int64(index);
    case db::StorageClass::Real: {
      const double value = row.real(index);
      // JSON has no form for infinity or NaN, so these go out as null.
      if (!std::isfinite(value)) return nullptr;
      return value;
    }
    case db::StorageClass::Text:
      return row.text(index);
    case db::StorageClass::Blob:
    case db::StorageClass::Null:
      break;
  }
  return nullptr;
}

// The create payload from the local record; none when there is no record or
// it cannot be read.
std::optional<std::string> local_record_payload(db::Connection& c, const MissingReferenceKind& kind,
                                                const std::string& id) {
  std::string columns;
  for (std::string_view column : kind.columns) {
    if (!columns.empty()) columns += ", ";
    columns += column;
  }
  // SQL parameters cannot stand for table or column names, so those are pasted in from the fixed
  // table of kinds; the id, which comes from an error message, is bound. The filter follows the
  // `?` directly and so must bring its own leading " AND".
  const std::string sql =
      fmt::format("SELECT {} FROM {} WHERE {} = ?{}", columns, kind.table, kind.id_column, kind.filter);
  auto payload = c.query_optional(
      sql,
      [&kind](const db::Row& r) {
        nlohmann::ordered_json body = nlohmann::ordered_json::object();
        for (std::size_t i = 0; i < kind.columns.size(); ++i) {
          // The SELECT lists the columns in the order of `kind.columns`, so one index serves for
          // both the name and the cell.
          body[std::string(kind.columns[i])] = cell_value(r, static_cast<int>(i));
        }
        return json::dump_compact(body);
      },
      id);
  if (!payload || !*payload) return std::nullopt;
  return std::move(**payload);
}

// Dead rows count too, as the query has no `dead_at` condition: a create that has died still keeps
// a second one from being queued.
bool create_queued(db::Connection& c, std::string_view entity, const std::string& id) {
  auto queued = c.query_one("SELECT EXISTS(SELECT 1 FROM outbox WHERE entity = ? AND entity_id = ? AND op = 'create')",
                            [](const db::Row& r) { return r.get<std::int64_t>(0); }, entity, id);
  return queued && *queued != 0;
}

}  // namespace

namespace {

// What the server's refusal says is missing, for the kinds whose records the
// queue can create again from the local copy: the message's lead and the
// columns the create carries.
struct MissingText {
  std::string_view prefix;
  std::vector<std::string_view> columns;
};

// None means that a refusal over this kind is not repaired from here. Adding a kind takes the
// exact start of the server's message and columns that exist in its local table.
std::optional<MissingText> missing_text_of(records::SyncModule module) {
  using records::SyncModule;
  switch (module) {
    case SyncModule::Product: return MissingText{"Producto no encontrado:", {"id", "name", "price"}};
    case SyncModule::Ingredient: return MissingText{"Insumo(s) no encontrado(s):", {"id", "name", "unit"}};
    case SyncModule::Category:
    case SyncModule::Sale:
    case SyncModule::Customer:
    case SyncModule::Order:
    case SyncModule::Company:
    case SyncModule::Zone:
    case SyncModule::Table:
    case SyncModule::StockMovement:
    case SyncModule::Recipe:
    case SyncModule::Supplier:
    case SyncModule::Expense:
    case SyncModule::IngredientYield:
    case SyncModule::Unknown: break;
  }
  return std::nullopt;
}

}  // namespace

// Each `MissingRef` keeps a pointer to an element of this vector, so it must not change once
// built.
const std::vector<MissingReferenceKind>& missing_reference_kinds() {
  // The kind's names come from its entry; a record whose delete keeps its
  // row is created again only while it stands.
  static const std::vector<MissingReferenceKind> KINDS = [] {
    std::vector<MissingReferenceKind> kinds;
    for (const records::EntityKind& kind : records::entity_kinds()) {
      std::optional<MissingText> text = missing_text_of(kind.module);
      if (!text) continue;
      kinds.push_back({text->prefix, kind.entity, kind.table, kind.id_column, std::move(text->columns),
                       kind.soft_deleted ? " AND deleted_at IS NULL" : ""});
    }
    return kinds;
  }();
  return KINDS;
}

std::vector<MissingRef> missing_reference_text(std::string_view last_error) {
  const std::string message = error_display_message(last_error);
  for (const MissingReferenceKind& kind : missing_reference_kinds()) {
    if (!message.starts_with(kind.prefix)) continue;
    std::vector<MissingRef> out;
    std::string_view rest = std::string_view(message).substr(kind.prefix.size());
    // For " a, b,, c" the pieces are "a", "b" and "c": blanks are trimmed and empty pieces
    // dropped.
    for (;;) {
      const auto comma = rest.find(',');
      std::string piece = util::trim_white_space(rest.substr(0, comma));
      if (!piece.empty()) out.push_back({&kind, std::move(piece)});
      // Must come before the advance: `npos + 1` wraps to 0, which would remove nothing and read
      // the last piece forever.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return out;
  }
  return {};
}

std::expected<std::uint64_t, http::CommandError> enqueue_missing_references() {
  auto connection = TRY(open_database_for(LABEL_OPEN));
  db::Connection& c = connection;

  auto statement = c.prepare("SELECT last_error FROM outbox WHERE last_error IS NOT NULL");
  if (!statement) return http::db_step_failure("leer la cola", statement.error());
  // Ordered by kind, then id: each reference once, however often it is named.
  std::set<std::pair<std::string_view, std::string>> seen;
  std::vector<MissingRef> references;
  for (bool first = true;; first = false) {
    auto step = statement->step();
    if (!step) {
      if (first) return http::db_step_failure("leer la cola muerta", step.error());
      return http::db_step_failure("leer la cola", step.error());
    }
    if (*step == db::Step::Done) break;
    auto text = statement->row().get<std::string>(0);
    if (!text) continue;
    for (MissingRef& ref : missing_reference_text(*text)) {
      // The set copies the id before the reference is moved out, and its view of the entity stays
      // valid because the table of kinds is static. The list keeps the order in which references
      // were first met.
      if (seen.emplace(ref.kind->entity, ref.id).second) references.push_back(std::move(ref));
    }
  }
  statement->reset();

  auto lowest = c.query_one("SELECT COALESCE(MIN(seq), 0) FROM outbox",
                            [](const db::Row& r) { return r.get<std::int64_t>(0); });
  std::int64_t seq = lowest ? *lowest : 0;

  std::uint64_t queued = 0;
  for (const MissingRef& ref : references) {
    const MissingReferenceKind& kind = *ref.kind;
    if (create_queued(c, kind.entity, ref.id)) continue;
    const std::optional<std::string> payload = local_record_payload(c, kind, ref.id);
    if (!payload) continue;
    // With a lowest seq of 5, the first reference gets 4 and the second 3, so later ones stand
    // ahead of earlier ones. Values may drop below zero; only their order matters.
    --seq;
    // Ahead of every row, ready at once: the rows that wait for it are
    // already queued.
    const util::Instant now = util::now();
    EnqueueFailure failure;
    auto inserted = enqueue(c, {kind.entity, ref.id, "create", *payload},
                            {.created_at = now, .next_attempt_at = now, .failure = &failure, .seq = seq});
    if (!inserted) {
      util::log::error("No se pudo encolar {} {}: {}", kind.entity, ref.id, failure.error.text());
      // Each insert stands on its own, so one failure leaves the others queued and is just not
      // counted.
      continue;
    }
    util::log::plain(fmt::format("Cola muerta: {} ({}) encolado para subir al servidor", entity_label(kind.entity),
                                 ref.id));
    ++queued;
  }
  if (queued > 0) {
    runtime::signal_drain();
    runtime::emit_sync_queue_changed();
  }
  return queued;
}

}  // namespace belmo::outbox
