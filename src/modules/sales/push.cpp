#include "modules/sales/push.hpp"

#include "db/relaxed_durability.hpp"
#include "db/stock_ledger.hpp"
#include "db/transaction.hpp"
#include "db/pool.hpp"
#include "http/reply_reader.hpp"
#include "http/command_error.hpp"
#include "http/db_failure.hpp"
#include "modules/sales/order_sales.hpp"
#include "modules/sales/remote.hpp"
#include "modules/sales/stamp_group.hpp"
#include "modules/sales/void_payload.hpp"
#include "outbox/stock_places.hpp"
#include "outbox/direct.hpp"
#include "outbox/direct_slots.hpp"
#include "outbox/direct_outcome.hpp"
#include "outbox/dropped_copies.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/row_waits.hpp"
#include "outbox/rows.hpp"
#include "outbox/sale_bookkeeping.hpp"
#include "outbox/sequence_capability.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_write_reply.hpp"
#include "runtime/drain_signal.hpp"
#include "util/log.hpp"
#include "util/clock.hpp"
#include "util/time.hpp"
#include "util/kill_point.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <cstdint>

namespace belmo::sales::try_sync {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kEntity = records::kinds::sale;

bool is_order_sale_id(std::string_view id) { return id.size() >= 6 && id.starts_with(outbox::ORDER_SALE_PREFIX); }

// Whether own_order_sales lists the sale; none when it cannot be read
// (the lookup prints its own line).
std::optional<bool> own_order_sale(std::string_view sale_id) {
  auto pool = db::get_pool();
  if (!pool) return std::nullopt;
  auto own = is_own_order_sale(*pool, sale_id);
  if (!own) return std::nullopt;
  return *own;
}

// The sale's first-send stamp, on the disk when this returns (or its failure
// printed): written in one commit with the stamps of the other pushes of the
// same file waiting for theirs (stamp_group.hpp), one disk write and one
// turn at the write gate for all of them.
void note_first_send(const std::string& sale_id) {
  auto fail = [&](const std::string& error) {
    util::log::error("[conteo] no se pudo anotar la hora de envío de [\"{}\"]: {}", sale_id, error);
  };
  auto pool = db::get_pool();
  if (!pool) return fail(pool.error());
  const db::SharedPool& file = *pool;
  auto failed = stamp_groups().stamp(file.get(), sale_id, [&](const std::vector<std::string>& sale_ids) {
    auto lease = file->acquire_writer();
    if (!lease) return std::optional<std::string>(lease.error().text());
    if (auto stamped = outbox::set_first_sent_at(lease->connection(), sale_ids, util::now()); !stamped) {
      return std::optional<std::string>(stamped.error().text());
    }
    BELMO_KILL_POINT("direct-stamps-committed");
    return std::optional<std::string>();
  });
  if (failed) fail(*failed);
}

// The pending re-deductions of a sale the server holds now: the direct push
// gives no receipt time, so they are only cleared.
void clear_count_rededucts(db::Connection& connection, const std::string& sale_id) {
  auto done = outbox::apply_count_rededucts(connection, sale_id, std::nullopt, std::chrono::milliseconds(0));
  if (!done) {
    util::log::error("[conteo] no se pudo resolver el conteo pendiente de la venta {}: {}", sale_id,
                     done.error().text());
  }
}

void clear_count_rededucts(const std::string& sale_id) {
  auto lease = db::acquire_pooled();
  if (!lease) {
    util::log::error("[conteo] no se pudo resolver el conteo pendiente de la venta {}: {}", sale_id, lease.error());
    return;
  }
  clear_count_rededucts(lease->connection(), sale_id);
}

// synced_at stamped; false when it could not be.
bool mark_synced(const std::string& sale_id) {
  auto pool = db::get_pool();
  if (!pool) {
    util::log::error("No se pudo marcar la venta {} como sincronizada: Unknown", sale_id);
    return false;
  }
  auto marked = outbox::mark_sale_synced(*pool, sale_id);
  if (!marked) {
    util::log::error("No se pudo marcar la venta {} como sincronizada: {:?}", sale_id, marked.error());
    return false;
  }
  return true;
}

// The sale's deductions placed at the seq its reply gave it, inside the
// settlement's transaction: one commit for both instead of a second turn at
// the write gate and a second disk write. A placement that fails half-way
// leaves nothing (place_sale_or_nothing) and the settlement still commits;
// the sale then keeps its local place until its event comes with the pull.
void place_with_settlement(db::Connection& connection, const std::string& sale_id, std::int64_t seq) {
  if (auto placed = db::stock::place_sale_or_nothing(connection, sale_id, seq); !placed) {
    util::log::error("No se pudo ubicar el stock de {} {} en el orden del servidor: {}", kEntity, sale_id,
                     placed.error().text());
  }
}

// What the settlement reads in its transaction once it has written, for the
// steps after the commit. None where the read failed: each step then reads
// or reports for itself.
struct SettledReads {
  // A stock count's re-deduction waits on the sale: nearly never, and then
  // its own step runs after.
  std::optional<bool> count_waits;
  // The queue holds no row at all. Still so after the commit for as long as
  // the writer's lease holds the write gate.
  std::optional<bool> queue_empty;
  // remote_change_notes holds a row (remote_changes_noted_in): the notes as
  // they stand at the commit, told with the reply's sequence headers.
  std::optional<bool> remote_notes;
};

SettledReads read_settled(db::Connection& connection, const std::string& sale_id) {
  static const std::string sql =
      fmt::format("SELECT EXISTS(SELECT 1 FROM count_pending_rededucts WHERE sale_id = ?), {}, {}",
                  outbox::QUEUE_EMPTY_SQL, outbox::REMOTE_CHANGES_NOTED_SQL);
  auto read = connection.query_one(
      sql,
      [](const db::Row& row) {
        return SettledReads{row.int64(0) != 0, row.int64(1) != 0, row.int64(2) != 0};
      },
      sale_id);
  return read ? *read : SettledReads{};
}

// The accepted sale's settlement in one transaction: synced_at stamped, its
// upload rows deleted and, when the reply gave it a seq, its deductions
// placed, committed together (one write to the disk). The stamp comes first,
// so the sale is never left unsynced with no row to upload it: when the
// stamp fails nothing is written and the row stays for the drain, whose
// second copy the server answers as ours. False then, and `reads` is left
// with nothing read.
//
// The settlement waits for no disk write (see relaxed_durability.hpp): lost
// only with the system itself, it is redone by the drain, whose second copy
// the server answers as this till's own, and the place by the sale's event,
// which the pull reads.
bool settle_accepted(db::Connection& connection, const std::string& sale_id, std::optional<std::int64_t> placed_at,
                     SettledReads& reads) {
  reads = SettledReads{};
  db::RelaxedDurability relaxed(connection);
  auto fail = [&](const std::string& error) {
    util::log::error("No se pudo marcar la venta {} como sincronizada: {}", sale_id, error);
    return false;
  };
  auto tx = db::Transaction::begin(connection, db::TransactionKind::Immediate);
  if (!tx) return fail(tx.error().text());
  if (auto marked = outbox::mark_sale_synced(connection, sale_id); !marked) {
    return fail(fmt::format("{:?}", marked.error()));
  }
  auto cleared = outbox::delete_rows_of(connection, kEntity, sale_id, "create");
  if (!cleared) {
    util::log::error("No se pudo limpiar la fila de outbox de {} {}: {:?}", kEntity, sale_id,
                     http::db_step_failure("limpiar outbox tras subida directa", cleared.error()).error());
  }
  if (placed_at) place_with_settlement(connection, sale_id, *placed_at);
  SettledReads read = read_settled(connection, sale_id);
  if (auto committed = tx->commit(); !committed) return fail(committed.error().text());
  reads = read;
  BELMO_KILL_POINT("direct-settled");
  if (cleared && *cleared > 0) runtime::emit_sync_queue_changed();
  return true;
}

// The reply said "duplicated", with the order it came from (none: empty).
void handle_duplicate(db::Connection* connection, const std::string& sale_id, const std::string& order) {
  // Answered "duplicated" without an order: the server already holds this
  // very sale from this till (an earlier attempt whose reply was lost).
  const auto origin = order.empty() ? outbox::DuplicateOrigin::OwnEarlierUpload : outbox::DuplicateOrigin::OtherTill;
  if (connection != nullptr) {
    outbox::handle_duplicated_sale(*connection, sale_id, std::string_view(order), origin);
  } else {
    outbox::notify_sale_duplicate_dropped(nullptr, sale_id, std::string_view(order), origin);
  }
}

// The drain is not woken when a sale is recorded for its own push: the push
// wakes it whenever it leaves the row queued (no place, no ticket, a failure
// the row keeps, a settlement not written, or the push ended half-way), so
// that no row waits in the queue with the drain asleep. Dismissed once the
// row is settled, or once a step that wakes the drain itself has left it.
class LeftToDrain {
 public:
  LeftToDrain() = default;
  LeftToDrain(const LeftToDrain&) = delete;
  LeftToDrain& operator=(const LeftToDrain&) = delete;
  ~LeftToDrain() {
    if (wake_) runtime::wake_drain();
  }
  void dismiss() noexcept { wake_ = false; }

 private:
  bool wake_ = true;
};

// The sales left to the drain because every direct place was taken, since
// the first of them. A backend that hangs keeps the places taken for as long
// as it hangs, and a line for each sale would fill the console: the state's
// first sale prints one line, and the first sale that finds a place again
// prints how many were left meanwhile.
std::atomic<std::uint64_t> g_left_while_full{0};

void note_slot_refused(const std::string& sale_id) {
  if (g_left_while_full.fetch_add(1, std::memory_order_relaxed) != 0) return;
  util::log::idle("Venta {}: ya hay {} subidas directas esperando al servidor, queda para el drenaje", sale_id,
                  outbox::DIRECT_UPLOADS_PER_BUSINESS);
}

void note_slot_taken() {
  if (g_left_while_full.load(std::memory_order_relaxed) == 0) return;
  const std::uint64_t left = g_left_while_full.exchange(0, std::memory_order_relaxed);
  if (left == 0) return;
  util::log::idle("Subidas directas de nuevo libres: {} {} para el drenaje", left,
                  left == 1 ? "venta quedó" : "ventas quedaron");
}

}  // namespace

Json skipped_stock_of(const Json& result) {
  Json out = Json::object();
  const Json* skipped = nullptr;
  if (result.is_object()) {
    auto it = result.find("stockSkippedByCount");
    if (it != result.end() && it->is_object()) skipped = &*it;
  }
  if (skipped == nullptr) return out;
  for (auto it = skipped->begin(); it != skipped->end(); ++it) {
    if (!it->is_number()) continue;
    const double value = it->get<double>();
    if (!(value > 0) || !std::isfinite(value)) continue;
    out[it.key()] = std::round(value * 1'000'000.0) / 1'000'000.0;  // halves away from zero
  }
  return out;
}

namespace {

// `stamped`: the sale's first-send stamp is on the disk already, committed
// with the sale itself. `body`: the upload text its queue row holds, when
// the recording handed it over.
void push_new_sale(records::Sale sale, bool stamped, std::optional<std::string> body) {
  LeftToDrain left_to_drain;
  const std::string sale_id = sale.id;
  // Only a few sales of a business wait on the backend at once: one that
  // finds them all in flight is not sent directly but left, with its queue
  // row as the command wrote it, to the drain's batches. Taken before the
  // queue is read, so that a backend that never answers costs the sales made
  // meanwhile nothing but their rows.
  std::optional<outbox::DirectUploadSlot> slot = outbox::take_direct_upload_slot();
  if (!slot) {
    note_slot_refused(sale_id);
    left_to_drain.dismiss();  // it wakes the drain itself
    outbox::leave_create_to_drain(sale_id);
    return;
  }
  note_slot_taken();
  // The ticket is taken before anything is sent: from here until the row is
  // settled neither the drain nor its batch sends this sale. None: the sale
  // must wait in the queue, another attempt holds it, or the drain settled it.
  std::optional<outbox::DirectAttempt> ticket = outbox::begin_direct_create(kEntity, sale_id, "create");
  if (!ticket) return;

  if (is_order_sale_id(sale_id)) {
    const std::optional<bool> own = own_order_sale(sale_id);
    if (!own || !*own) {
      util::log::warn("Venta {}: es de otra caja, no se sube desde acá", sale_id);
      return;  // the ticket goes with the scope; the row stays queued
    }
  }

  // The stamp is on the disk before the request leaves: the stock count
  // re-deduction relies on it even after a power cut. No connection is held
  // while the request runs.
  if (stamped) {
    BELMO_KILL_POINT("direct-stamps-committed");
  } else {
    note_first_send(sale_id);
  }

  BELMO_KILL_POINT("direct-before-request");
  std::optional<std::int64_t> placed_at;
  // The reply's sequence headers reach the sync runner once the sale is
  // settled, with the remote-change notes the settlement read.
  outbox::HeldWriteSeq held;
  auto reply = http::request_placed(placed_at, [&] {
    return body ? remote_services::create_sale_with_body(*body) : remote_services::create_sale(sale);
  });
  slot->release();  // the request is over: the next sale may go directly
  BELMO_KILL_POINT("direct-after-answer");
  if (!reply) {
    held.tell(std::nullopt);
    const outbox::SyncErrorClass outcome = outbox::resolve_direct_create(std::move(*ticket), reply.error());
    if (outcome == outbox::SyncErrorClass::Succeeded) {
      left_to_drain.dismiss();
      mark_synced(sale_id);
      clear_count_rededucts(sale_id);
    }
    return;
  }

  util::log::plain("Esta es la respuesta sa{}", records::reponse_server_debug_fmt(*reply));
  BELMO_KILL_POINT("direct-before-settle");
  bool settled = false;
  SettledReads reads;
  std::optional<bool> notes;
  {
    auto lease = db::acquire_pooled_writer();
    if (!lease) {
      util::log::error("No se pudo marcar la venta {} como sincronizada: {}", sale_id, lease.error());
    } else {
      settled = settle_accepted(lease->connection(), sale_id, placed_at, reads);
      // The ticket goes on the connection that settled it: right after the
      // commit its pages are still cached, where a reader's were dropped by
      // that commit. Dropped only now, so the rows of the sale queued while
      // it was held are all there for the reads below.
      if (settled) left_to_drain.dismiss();
      // A queue the drop found empty holds nothing to bring forward: the
      // writer's lease holds the write gate from one to the other, so no
      // row has come since. The same holds from the settlement's read of
      // the queue, made in its transaction, to the drop: the drop takes it.
      const bool seen_empty = lease->is_writer() && reads.queue_empty.value_or(false);
      const bool queue_empty = outbox::direct_attempt_guard_drop(*ticket, lease->connection(), seen_empty);
      if (settled && !(queue_empty && lease->is_writer())) {
        outbox::bring_forward_waiting_rows(lease->connection(), *ticket);
      }
      notes = reads.remote_notes ? reads.remote_notes : outbox::remote_changes_noted_in(lease->connection());
    }
  }  // the writer goes back before the steps below take their own connections
  outbox::direct_attempt_guard_drop(*ticket);  // when no writer was had: on connections of its own
  held.tell(notes);
  // Each step below takes its connection for itself: a step that takes one
  // of its own while another lease holds the writer would write elsewhere.
  // Nearly every sale waits for no count, as the settlement read: no read
  // of its own then; a re-deduction's write takes its own turn.
  if (!settled || reads.count_waits.value_or(true)) clear_count_rededucts(sale_id);
  if (Json skipped = skipped_stock_of(reply->result); !skipped.empty()) {
    outbox::note_stock_skipped_by_count(sale_id, skipped);
  }
  // The writer is taken only for a reply that says "duplicated".
  if (const std::optional<std::string> order = outbox::duplicated_order_id(reply->result)) {
    auto lease = db::acquire_pooled_writer();
    handle_duplicate(lease ? &lease->connection() : nullptr, sale_id, *order);
  }
  if (reply->sync) outbox::request_pull_after_piggyback(*reply->sync);
}

}  // namespace

void create(records::Sale sale) { push_new_sale(std::move(sale), false, std::nullopt); }

void create_stamped(records::Sale sale, std::optional<std::string> body) {
  push_new_sale(std::move(sale), true, std::move(body));
}

void remove(std::optional<std::int64_t> row_id, std::string sale_id, std::optional<bool> restore_stock) {
  if (outbox::is_dropped_sale_copy(sale_id)) {
    runtime::emit_sync_queue_changed();
    return;
  }
  const std::string voided_now = util::to_rfc3339_millis_z(util::now());
  const std::string payload = sale_void_payload(sale_id, restore_stock, std::string_view(voided_now));
  const auto left_in_queue = [&] {
    util::log::plain(
        "La venta {}: su borrado queda en el outbox (sin subir todavía, o sin sesión del negocio abierto).", sale_id);
    runtime::signal_drain();
  };
  // A void queued under a row waits on the backend only while one of the
  // business's few places for direct uploads is free; otherwise its row goes
  // to the drain. Without a row the decision below queues it and sends
  // nothing.
  std::optional<outbox::DirectUploadSlot> slot;
  if (row_id) {
    slot = outbox::take_direct_upload_slot();
    if (!slot) {
      outbox::leave_row_to_drain(*row_id, kEntity, sale_id, "delete");
      left_in_queue();
      return;
    }
  }
  std::optional<outbox::DirectAttempt> ticket =
      outbox::decide_direct_update(row_id, kEntity, sale_id, "delete", payload);
  if (!ticket) {
    left_in_queue();
    return;
  }

  const std::optional<std::string> queued = outbox::read_direct_payload(*ticket);
  const std::optional<std::string> voided_at = queued ? payload_voided_at(*queued) : std::nullopt;

  // The server's stock return is read back from the feed.
  std::optional<std::int64_t> placed_at;
  auto reply = http::request_placed(
      placed_at, [&] { return remote_services::delete_sale(sale_id, voided_at, restore_stock); },
      outbox::must_read_back(kEntity, "delete"));
  if (slot) slot->release();
  BELMO_KILL_POINT("void-push-after-answer");
  if (reply) {
    util::log::plain("Venta {} borrada en el servidor", sale_id);
    if (placed_at) outbox::place_uploaded_rows(kEntity, sale_id, "delete", "", *placed_at);
    outbox::finish_direct_upload(std::move(*ticket), queued);
    if (reply->sync) outbox::request_pull_after_piggyback(*reply->sync);
    return;
  }
  const outbox::SyncErrorClass outcome = outbox::resolve_direct_attempt(std::move(*ticket), reply.error());
  if (outcome == outbox::SyncErrorClass::DeadNow) outbox::hooks::handle_rejected_void(sale_id, reply.error());
}

}  // namespace belmo::sales::try_sync
