#include "outbox/drain.hpp"

#include "config/api_base_url.hpp"
#include "db/error_log.hpp"
#include "db/pool.hpp"
#include "db/relaxed_durability.hpp"
#include "http/db_failure.hpp"
#include "outbox/base.hpp"
#include "outbox/classify.hpp"
#include "outbox/cleanup.hpp"
#include "outbox/dead_letters.hpp"
#include "outbox/direct.hpp"
#include "outbox/dropped_copies.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/queue.hpp"
#include "outbox/readiness.hpp"
#include "outbox/redundant.hpp"
#include "outbox/row_waits.hpp"
#include "outbox/sale_batch.hpp"
#include "outbox/sequence_capability.hpp"
#include "outbox/upload.hpp"
#include "records/entity_kind.hpp"
#include "runtime/background.hpp"
#include "runtime/drain_signal.hpp"
#include "scope/switch_lock.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/kill_point.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace belmo::outbox {
namespace {

using Json = nlohmann::json;
using Result = std::expected<void, CommandError>;

// The next attempt of each row of the queue that was due when a pass read it.
using ReadTimes = std::unordered_map<std::int64_t, std::string>;

// A row the pass found waiting, postponed 60 s only while it is as the pass
// read it (and, with `waited_live_row`, while that row is still queued live):
// a row another step brought forward or rewrote meanwhile, or one whose wait
// is over, stays due, and the drain looks at it again at once. The postponed
// time, or none.
std::optional<std::string> postpone_waiting_row(db::Connection& connection, const OutboxRow& row,
                                                const ReadTimes& read, std::optional<std::int64_t> waited_live_row,
                                                const std::function<void(const std::string&)>& before) {
  std::string until = util::to_rfc3339(util::now() + POSTPONE_DELAY);
  const auto read_next = read.find(row.id);
  if (read_next == read.end()) {
    // Not read as due by this pass: postponed as it is.
    auto done = postpone_row(connection, row.id, std::nullopt);
    if (!done) {
      util::log::error("No se pudo aplazar la fila de outbox #{}: {}", row.id, done.error().text());
      return std::nullopt;
    }
    return std::move(*done);
  }
  if (before) before(until);
  std::expected<bool, db::DbError> postponed;
  {
    db::RelaxedDurability relaxed(connection);
    postponed = postpone_row_as_read(connection, row.id, until, read_next->second, row.payload, waited_live_row);
  }
  if (!postponed) {
    util::log::error("No se pudo aplazar la fila de outbox #{}: {}", row.id, postponed.error().text());
    return std::nullopt;
  }
  if (!*postponed) {
    runtime::signal_drain();
    return std::nullopt;
  }
  return until;
}

// The row waits for the attempt in flight; once the attempt ends it is due
// again at once unless its outcome set its own time.
// The wait is not made durable: a wait lost with the machine leaves the row
// due, and the next process releases such waits anyway.
void wait_for_direct_attempt(db::Connection& connection, const OutboxRow& row, const ReadTimes& read) {
  util::log::idle("Outbox #{} ({} {}) espera: intento directo en vuelo", row.id, row.op, row.entity);
  auto until = postpone_waiting_row(connection, row, read, std::nullopt, {});
  if (!until) return;
  note_waiting_for_direct_attempt(row.entity, row.entity_id, row.id, std::move(*until));
}

// The row waits for another queued row: it is due again once that row is
// settled, at the latest when its 60 s are over.
void wait_for_row(db::Connection& connection, const OutboxRow& row, const WaitedRow& waited, const ReadTimes& read) {
  util::log::idle("Outbox #{} ({} {}) espera: {}", row.id, row.op, row.entity, wait_reason_debug(waited.reason));
  if (waited.dead) {
    // A dead row is settled already and keeps holding the row back.
    (void)postpone_waiting_row(connection, row, read, std::nullopt, {});
    return;
  }
  // Noted before the postponement: a settlement in between finds it.
  (void)postpone_waiting_row(connection, row, read, waited.row_id, [&](const std::string& until) {
    note_waiting_for_row(waited.row_id, PostponedRow{row.id, until});
  });
}

// When this process started; rows queued before it were queued by an
// earlier one.
const util::Instant g_process_started = util::now();

// The first pass of this process for a business: a row queued by an earlier
// process that waited only for something of that process (a direct attempt
// then in flight, a head start for one, the network as it was then) is due
// at once. A row whose own failure set its wait keeps it.
void release_waits_of_earlier_processes(db::Connection& connection, const std::string& business) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> released;
  {
    std::lock_guard lock(mutex);
    if (!released.insert(business).second) return;
  }
  const std::string now = util::to_rfc3339(util::now());
  static const std::string sql =
      "UPDATE outbox SET next_attempt_at = ? WHERE dead_at IS NULL AND next_attempt_at > ? AND created_at < ? "
      "AND (last_error IS NULL OR last_error IN " +
      std::string(NETWORK_WAIT_ERRORS_SQL) + ")";
  auto freed = connection.execute_with(sql, now, now, util::to_rfc3339(g_process_started));
  if (!freed) {
    util::log::error("No se pudieron adelantar las esperas de outbox de la sesión anterior: {}", freed.error().text());
  } else if (*freed > 0) {
    util::log::plain("Outbox: {} fila(s) que esperaban a la sesión anterior se reintentan ya", *freed);
  }
}

// Between two bounded writes of a background run: the writers waiting (a
// sale being recorded) go first. A writer lease gives the writer back
// meanwhile and takes it again after them; a failed trade leaves the lease
// as it is, which only keeps them waiting.
void make_way_for_waiting_writers(db::PooledConnection& lease) {
  db::Connection& connection = lease.connection();
  if (!connection.writers_waiting()) return;
  const bool writer = lease.is_writer();
  if (writer) {
    if (auto left = lease.leave_writer(); !left) {
      util::log::error("Outbox: no se pudo ceder la conexión de escritura: {}", left.error().text());
      return;
    }
  }
  connection.let_waiting_writers_in();
  if (writer) {
    if (auto back = lease.take_writer(); !back) {
      util::log::error("Outbox: no se pudo volver a la conexión de escritura: {}", back.error().text());
    }
  }
}

// The rows of the business whose direct upload was not started (no session
// then) give up their head start: no direct attempt comes for them.
void release_unstarted_rows(db::PooledConnection& lease, const std::string& business) {
  db::Connection& connection = lease.connection();
  auto moved = release_rows_without_direct_attempt(connection, business, util::to_rfc3339(util::now()),
                                                   [&lease] { make_way_for_waiting_writers(lease); });
  if (!moved) {
    util::log::error("No se pudieron adelantar las filas que no tuvieron intento directo: {}", moved.error().text());
  }
}

void follow_up(bool rejected, std::optional<Json> reply, const OutboxRow& row,
               std::optional<std::int64_t> placed_at = std::nullopt) {
  hooks::resolve_deferred_after_upload(hooks::UploadFollowUp{.rejected = rejected,
                                                             .reply = std::move(reply),
                                                             .entity = row.entity,
                                                             .entity_id = row.entity_id,
                                                             .op = row.op,
                                                             .payload = row.payload,
                                                             .placed_at = placed_at});
}

void log_upload_failure(db::ErrorSeverity severity, std::string message, const OutboxRow& row,
                        const CommandError& error) {
  db::log_error(db::ErrorCategory::Outbox, severity, db::ErrorOperation::Upload, std::move(message),
                db::ErrorContext{.source = "outbox::drain",
                                 .entity = row.entity,
                                 .entity_id = row.entity_id,
                                 .http_status = error_http_status(error),
                                 .attempt = row.attempts + 1,
                                 .details = http::command_error_debug_fmt(error)});
}

// The state of one pass.
struct Pass {
  std::string business;
  std::string base_url;
  db::PooledConnection lease;
  db::Connection& connection = lease.connection();
  SequenceCapability capability = SequenceCapability::Unknown;
  std::vector<OutboxRow> queue;
  // The rows of `queue` that were live and due when it was read.
  std::unordered_set<std::int64_t> due;
  // Their next attempt as read.
  ReadTimes read_times;
  QueueIndex index;
  bool last_request_answered = false;

  // The pass begins on the file's writer connection, whose pages the sales
  // and their rows just wrote are cached; no writer waits for the network:
  // the sale batch gives the writer back for the time of each request, and
  // the pass trades it for another connection before any other request.
  std::expected<void, CommandError> leave_writer() {
    if (auto left = lease.leave_writer(); !left) {
      return http::db_step_failure("abrir database.sqlite para drenar outbox", left.error());
    }
    return {};
  }

  // The whole queue, live and dead, in queue order, read once for both uses
  // of the pass: the index of what waits for what, and the rows due now.
  std::expected<void, CommandError> read_queue() {
    static const std::string sql = "SELECT " + std::string(OUTBOX_ROW_COLUMNS) +
                                   ", dead_at IS NULL AND next_attempt_at <= ?, next_attempt_at FROM outbox "
                                   "ORDER BY seq ASC, id ASC";
    std::unordered_set<std::int64_t> due_now;
    ReadTimes times;
    auto rows = connection.query_all(
        sql,
        [&](const db::Row& r) -> std::expected<OutboxRow, db::DbError> {
          auto row = read_outbox_row(r);
          // A row its direct upload holds is not the pass's: it is left out
          // of the due rows (nothing finds it in flight), and the drain is
          // woken when the upload lets it go still queued.
          if (row && r.int64(10) != 0 && direct_attempt_in_flight(row->entity, row->entity_id)) {
            note_waiting_for_direct_attempt(row->entity, row->entity_id, row->id, std::string());
          } else if (row && r.int64(10) != 0) {
            due_now.insert(row->id);
            times.emplace(row->id, r.text(11));
          }
          return row;
        },
        util::to_rfc3339(util::now()));
    if (!rows) return http::db_step_failure("leer outbox", rows.error());
    queue = std::move(*rows);
    due = std::move(due_now);
    read_times = std::move(times);
    return {};
  }

  // The live rows that were due when the queue was read, in queue order,
  // moved out of `queue`: the pass reads nothing of the queue but its index
  // and its batch bound after this, both made before it.
  std::vector<OutboxRow> take_ready_rows() {
    std::vector<OutboxRow> ready;
    ready.reserve(due.size());
    for (auto& row : queue) {
      if (due.contains(row.id)) ready.push_back(std::move(row));
    }
    queue.clear();
    return ready;
  }

  // Whether rows left the queue.
  bool discard_never_sent() {
    std::vector<std::int64_t> ids = unsent_create_delete_rows(queue, util::now());
    const auto dropped = dropped_sale_ids(connection);
    const std::set<std::string, std::less<>> dropped_ids(dropped.begin(), dropped.end());
    auto voids = dropped_copy_voids(queue, dropped_ids);
    ids.insert(ids.end(), voids.begin(), voids.end());
    // A row whose entity a direct attempt is sending right now stays.
    std::erase_if(ids, [&](std::int64_t id) {
      auto row = std::find_if(queue.begin(), queue.end(), [&](const OutboxRow& r) { return r.id == id; });
      return row != queue.end() && direct_attempt_in_flight(row->entity, row->entity_id);
    });
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty()) return false;
    std::vector<OutboxRow> rows;
    for (const auto& row : queue) {
      if (std::binary_search(ids.begin(), ids.end(), row.id)) rows.push_back(row);
    }
    auto deleted = delete_rows(connection, rows);
    if (!deleted) {
      util::log::error("No se pudieron descartar filas anuladas de outbox: {}", deleted.error().text());
      (void)read_queue();
      return false;
    }
    util::log::plain("Outbox: {} fila(s) de entidades creadas y borradas sin subir se descartan", *deleted);
    std::erase_if(queue, [&](const OutboxRow& r) { return std::binary_search(ids.begin(), ids.end(), r.id); });
    return *deleted > 0;
  }

  // Every row of `rows` from `first` on waits 60 s without spending an
  // attempt.
  void postpone_rest(const std::vector<OutboxRow>& rows, std::size_t first, const CommandError& error) {
    if (first >= rows.size()) return;
    postpone_rows_without_attempt(connection, {rows.begin() + static_cast<std::ptrdiff_t>(first), rows.end()}, error,
                                  [this] { make_way_for_waiting_writers(lease); });
  }

  enum class Next { Continue, Stop };

  // The resolved path: the reply handling, the row settled and forgotten,
  // the follow-up of the upload.
  Next resolve(const OutboxRow& row, const std::optional<Json>& reply, std::string_view outcome,
               std::optional<std::int64_t> placed_at = std::nullopt) {
    const ReplyHandling handling = handle_resolved_reply(connection, row, reply, placed_at);
    if (handling.adoption_error) {
      // The server has the record but the local one still carries its own
      // id: the row stays and is sent again, and the server answers the
      // repeated create with the same record.
      if (auto done = record_failure(connection, row.id, row.attempts + 1, *handling.adoption_error); !done) {
        util::log::error("No se pudo registrar el fallo de outbox #{}: {}", row.id, done.error().text());
      }
      return Next::Continue;
    }
    if (row.op == "update" && reply) {
      remove_uploaded_update(connection, row.id, row.entity, row.entity_id, row.op, outcome, row.payload);
    } else {
      remove_settled_row(connection, row.id, row.entity, row.entity_id, row.op, outcome);
    }
    forget_queued_row(index, row);
    BELMO_KILL_POINT("drain-before-follow-up");
    if (row.op != "create") follow_up(false, reply, row, placed_at);
    if (handling.adopted) {
      runtime::signal_drain();
      return Next::Stop;
    }
    return Next::Continue;
  }

  Next fail(const OutboxRow& row, const UploadResult& upload, const CommandError& error, bool answered_before,
            const std::vector<OutboxRow>& list, std::size_t position) {
    const ClassifyFacts facts = check_rejection_dependencies(index, row, error, connection);
    const SyncErrorClass verdict = classify_sync_error(row.entity, row.op, error, facts);
    mark_product_deleted_on_server(connection, row.entity, row.entity_id, error);
    const std::string debug = http::command_error_debug_fmt(error);
    const std::string text = sent_row_error_text(error);
    switch (verdict) {
      case SyncErrorClass::Succeeded:
        return resolve(row, std::nullopt, "ya estaba en el servidor");
      case SyncErrorClass::Retry: {
        log_upload_failure(db::ErrorSeverity::Warning,
                           fmt::format("Outbox #{} ({} {}) falló, se reintenta con backoff", row.id, row.op, row.entity),
                           row, error);
        if (auto done = record_failure(connection, row.id, row.attempts + 1, text); !done) {
          util::log::error("No se pudo registrar el fallo de outbox #{}: {}", row.id, done.error().text());
        }
        const bool stop = is_connectivity_error(error) && !(row.attempts >= 3 && answered_before);
        if (stop) postpone_rest(list, position + 1, error);
        catch_up_network_waits_written_late(connection, error);
        return stop ? Next::Stop : Next::Continue;
      }
      case SyncErrorClass::DeadNow: {
        log_upload_failure(
            db::ErrorSeverity::Critical,
            fmt::format("Outbox #{} ({} {}) rechazado por el servidor, se marca como muerto", row.id, row.op, row.entity),
            row, error);
        if (auto dead = mark_dead(connection, row.id, text); !dead) {
          util::log::error("No se pudo marcar como muerta la fila de outbox #{}: {}", row.id, dead.error().text());
        }
        forget_queued_row(index, row);
        follow_up(true, std::nullopt, row);
        if (row.entity == records::kinds::sale && row.op == "delete") hooks::handle_rejected_void(row.entity_id, error);
        return Next::Continue;
      }
      case SyncErrorClass::PauseForSession: {
        util::log::warn("Outbox #{} ({} {}): sesión rechazada ({}), espera al próximo inicio de sesión", row.id, row.op,
                        row.entity, debug);
        if (upload.marked_sent) unmark_outbox_row_sent(connection, row.id);
        if (auto done = postpone_row_with_error(connection, row.id, text); !done) {
          util::log::error("No se pudo aplazar la fila de outbox #{}: {}", row.id, done.error().text());
        }
        return Next::Stop;
      }
      case SyncErrorClass::Blocked: {
        util::log::line(util::log::Stream::Out, util::log::Color::Yellow,
                        fmt::format("Outbox #{} ({} {}) espera a una dependencia que sigue en la cola: {}", row.id,
                                    row.op, row.entity, debug));
        if (upload.marked_sent) {
          auto done = connection.execute_with(
              "UPDATE outbox SET attempts = MAX(attempts - 1, 0) WHERE id = ? AND dead_at IS NULL", row.id);
          if (!done) {
            util::log::error("Outbox #{}: no se pudo descontar la marca de enviada: {}", row.id, done.error().text());
          }
        }
        postpone_or_log(connection, row.id, text);
        return Next::Continue;
      }
    }
    return Next::Continue;
  }

  Result one_by_one(std::vector<OutboxRow> list) {
    last_request_answered = false;
    UploadContext context{connection, base_url, capability};
    for (std::size_t i = 0; i < list.size(); ++i) {
      OutboxRow& row = list[i];
      if (!pass_business_current(business)) {
        util::log::plain("Outbox: la sesión cambió de negocio a mitad de la vuelta, se corta");
        return {};
      }
      if (direct_attempt_in_flight(row.entity, row.entity_id)) {
        wait_for_direct_attempt(connection, row, read_times);
        continue;
      }
      if (auto waited = find_waited_row(index, row)) {
        wait_for_row(connection, row, *waited, read_times);
        continue;
      }
      auto stored = read_row_payload(connection, row);
      if (!stored) {
        util::log::warn("Outbox #{}: no se pudo releer la fila ({}); se manda la de la lista", row.id,
                        stored.error().text());
      } else if (!*stored) {
        forget_queued_row(index, row);
        continue;
      } else {
        row.payload = std::move(**stored);
      }
      // The entity is ours while its row is sent: a direct attempt that
      // starts meanwhile waits for the queue instead of sending it again.
      auto claim = try_claim_entity(row.entity, row.entity_id, row.op, row.id);
      if (!claim) {
        wait_for_direct_attempt(connection, row, read_times);
        continue;
      }
      BELMO_KILL_POINT("drain-before-request");
      const UploadResult upload = upload_row(context, row);
      BELMO_KILL_POINT("drain-after-answer");
      if (!upload.requested) continue;
      const bool answered_before = last_request_answered;
      last_request_answered = upload.reply.has_value() || !is_connectivity_error(upload.reply.error());
      const Next next = upload.reply ? resolve(row, *upload.reply, "subió", upload.placed_at)
                                     : fail(row, upload, upload.reply.error(), answered_before, list, i);
      if (next == Next::Stop) return {};
    }
    return {};
  }
};

}  // namespace

std::mutex& drain_guard() {
  static std::mutex* guard = new std::mutex();
  return *guard;
}

std::expected<void, CommandError> drain_ready_rows(const std::string& business, bool* found_ready) {
  if (found_ready != nullptr) *found_ready = true;
  auto connection = TRY(lease_database_for("drenar outbox"));
  Pass pass{business, config::api_base_url(), std::move(connection)};
  db::Connection& c = pass.connection;

  release_waits_of_earlier_processes(c, business);
  release_unstarted_rows(pass.lease, business);
  if (auto moved = reset_far_future_retries(c, util::now()); !moved) {
    util::log::error("No se pudieron normalizar los reintentos de outbox: {}", moved.error().text());
  } else if (*moved > 0) {
    util::log::plain("Outbox: {} fila(s) programadas más allá de cualquier espera (reloj corregido), se reintentan ya",
                     *moved);
  }
  if (auto ready = has_ready_rows(c); !ready) {
    util::log::warn("No se pudo saber si hay filas listas en outbox ({}); se sigue con la vuelta",
                    ready.error().text());
  } else if (!*ready) {
    if (found_ready != nullptr) *found_ready = false;
    return {};
  }
  if (sequence_capability() != SequenceCapability::Supported) {
    if (auto left = pass.leave_writer(); !left) return left;  // the probe may ask the server
  } else if (auto longer = queue_longer_than(c, static_cast<std::int64_t>(SALE_BATCH_LIMIT)); longer && *longer) {
    // A long queue takes a while to read, index and claim: the pass does that
    // off the writer, so that the sales recorded meanwhile do not wait for
    // it, and the sale batch takes the writer for its writes only.
    if (auto left = pass.leave_writer(); !left) return left;
  }
  pass.capability = probe_sequence_capability();
  // Whether the pass changed what the front end sees of the queue before
  // it sends anything.
  bool queue_touched = false;
  if (auto merged = merge_redundant_updates(c); !merged) {
    util::log::error("No se pudo fusionar updates redundantes de outbox: {}", merged.error().text());
  } else if (*merged > 0) {
    util::log::plain("Outbox: se fusionaron {} update(s) redundantes", *merged);
    queue_touched = true;
  }
  if (auto read = pass.read_queue(); !read) return read;
  if (pass.discard_never_sent()) queue_touched = true;

  // Order sales are told apart only against a readable, non-empty list of
  // this till's own order sales; otherwise they are held back, never deleted.
  bool own_known = false;
  if (auto own = own_order_sale_ids(c); !own) {
    util::log::error("No se pudo leer own_order_sales ({}); las ventas de órdenes esperan a la próxima vuelta",
                     own.error().text());
  } else if (!own->empty()) {
    own_known = true;
    const auto foreign = foreign_order_sales(pass.queue, *own);
    if (!foreign.empty()) {
      if (discard_foreign_order_sales(c, foreign) > 0) queue_touched = true;
      if (auto read = pass.read_queue(); !read) return read;
    }
  }

  pass.index = build_queue_index(pass.queue);
  const auto bound = batch_bound(pass.queue);
  std::vector<OutboxRow> rows = hold_back_order_sales(pass.take_ready_rows(), own_known);
  if (rows.empty()) {
    // The rows the schedule found due were taken meanwhile by direct uploads
    // (a push that got its ticket after the schedule was read), or held back:
    // nothing is sent, and a pass that also changed nothing else tells the
    // front end nothing.
    if (found_ready != nullptr && !queue_touched) *found_ready = false;
    return {};
  }
  SaleBatchSplit split = split_sale_batch_candidates(std::move(rows), bound, pass.index);

  if (!split.batch.empty()) {
    // Each chunk of the batch holds a claim on each of its sales while it is
    // sent, so that no direct attempt sends one of them at the same time; a
    // sale a direct attempt is already sending waits, and one settled since
    // the queue was read is not sent.
    SaleBatchContext context{c, pass.base_url, pass.index, business, &pass.lease};
    context.wait_for_direct_attempt = [&](const OutboxRow& row) { wait_for_direct_attempt(c, row, pass.read_times); };
    SaleBatchOutcome outcome = drain_sale_batch(context, std::move(split.batch));
    switch (outcome.kind) {
      case SaleBatchOutcome::Kind::Stop:
        return {};
      case SaleBatchOutcome::Kind::Failed:
        if (outcome.failure) pass.postpone_rest(split.one_by_one, 0, *outcome.failure);
        return {};
      case SaleBatchOutcome::Kind::OneByOne:
        split.one_by_one.insert(split.one_by_one.end(), outcome.one_by_one.begin(), outcome.one_by_one.end());
        std::sort(split.one_by_one.begin(), split.one_by_one.end(), [](const OutboxRow& a, const OutboxRow& b) {
          return QueuePosition{a.seq, a.id} < QueuePosition{b.seq, b.id};
        });
        break;
    }
  }
  if (!split.one_by_one.empty()) {
    if (auto left = pass.leave_writer(); !left) return left;
  }
  return pass.one_by_one(std::move(split.one_by_one));
}

std::expected<DrainPass, CommandError> drain() {
  // The till's own writers (a sale, its upload) go ahead of the drain's.
  const runtime::BackgroundWorkScope background;
  runtime::wait_for_outbox_migration();
  std::unique_lock<std::mutex> guard(drain_guard(), std::try_to_lock);
  if (!guard.owns_lock()) {
    util::log::plain("Outbox: ya hay un drenaje en curso, se omite este llamado");
    return DrainPass{};
  }
  bool found_ready = false;
  auto outcome = scope::in_session_scope([&found_ready](const std::string& business) {
    return [business, &found_ready]() { return drain_ready_rows(business, &found_ready); };
  });
  if (!outcome) {
    util::log::plain("Outbox: sin sesión para el negocio abierto, no se sube nada");
    return DrainPass{};
  }
  if (!*outcome) return std::unexpected(outcome->error());
  return DrainPass{.queue_changed = found_ready};
}

}  // namespace belmo::outbox
