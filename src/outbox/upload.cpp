/*
 * Carries one queued row to the server and then applies what the server's answer means locally.
 * `upload_row` opens a sequence capture and dispatches the row by entity and op to a helper, which
 * sends at most one request or ends the row's turn by postponing it or marking it dead. The path
 * is built before anything is sent, so an id that cannot form one costs no request. The caller
 * then passes the reply and the captured place to `handle_resolved_reply`, which places the rows
 * and, for a create, either does the sale bookkeeping or adopts the server's id. The helpers share
 * the context's connection, base URL and sequence capability.
 */
#include "outbox/upload.hpp"

#include "db/error_log.hpp"
#include "db/main_database.hpp"
#include "db/pool.hpp"
#include "http/api_path.hpp"
#include "http/reply_reader.hpp"
#include "http/typed_requests.hpp"
#include "json/dump.hpp"
#include "outbox/adoption.hpp"
#include "outbox/base.hpp"
#include "outbox/classify.hpp"
#include "outbox/dead_letters.hpp"
#include "outbox/dropped_copies.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/sale_batch.hpp"
#include "outbox/sale_bookkeeping.hpp"
#include "outbox/stock_places.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace belmo::outbox {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kInvoicedVoidWaits =
    "Venta facturada: su anulación espera a que el servidor emita notas crédito al anular (hay que actualizar el "
    "servidor).";

// The reply here holds a null JSON value, which `std::expected` counts as a success. Callers must
// therefore test `requested` before they look at `reply`, as `upload_row` does.
UploadResult settled() { return UploadResult{.requested = false, .reply = Json(), .marked_sent = false}; }

UploadResult requested(std::expected<Json, CommandError> reply, bool marked_sent = false) {
  return UploadResult{.requested = true, .reply = std::move(reply), .marked_sent = marked_sent};
}

// A row that no request can ever carry: it becomes a dead letter with the
// reason, so that it neither retries for ever nor holds back the sale batch.
void kill_unmappable(db::Connection& connection, const OutboxRow& row, const std::string& reason) {
  // A failed write is only logged: the callers still answer with `settled()`, and no request goes
  // out for the row.
  if (auto dead = mark_dead(connection, row.id, reason); !dead) {
    util::log::error("No se pudo marcar como muerta la fila de outbox #{}: {}", row.id, dead.error().text());
  }
}

std::expected<std::string, CommandError> resource(std::string_view path, std::string_view id) {
  return http::api_path({path, http::PathPart::id(id)});
}

// A row whose id can never be a path segment is refused unsent: it becomes a
// dead letter with the reason, which says nothing was sent. A sale's void
// that can never be sent is undone as a refused one is (the backend still
// holds the sale active), with the texts of a void that did not leave.
UploadResult refuse_unsendable(UploadContext& context, const OutboxRow& row, const CommandError& error) {
  util::log::error("Outbox #{} ({} {}): {}", row.id, row.op, row.entity, error.text());
  db::log_error(db::ErrorCategory::Outbox, db::ErrorSeverity::Critical, db::ErrorOperation::Upload,
                fmt::format("Outbox #{} ({} {}) no se envió al servidor: su identificador no cabe en la ruta, se "
                            "marca como muerto",
                            row.id, row.op, row.entity),
                db::ErrorContext{.source = "outbox::drain",
                                 .entity = row.entity,
                                 .entity_id = row.entity_id,
                                 .details = error.text()});
  kill_unmappable(context.connection, row, error.text());
  // Only a sale's delete has a void to undo. A finish row or the delete of another entity ends
  // with the dead letter alone.
  if (row.entity == records::kinds::sale && row.op == "delete") hooks::handle_rejected_void(row.entity_id, error);
  return settled();
}

UploadResult upload_create(UploadContext& context, const OutboxRow& row, std::string_view path) {
  std::string body = row.payload;
  if (row.entity == records::kinds::sale) {
    // The stamp is written before the POST, so the time of the first attempt is known even when
    // the reply never arrives. A failure to write it is logged and does not hold back the sale.
    if (auto stamped = set_first_sent_at(context.connection, {row.entity_id}, util::now()); !stamped) {
      util::log::error("Outbox #{}: no se pudo anotar la hora de envío: {}", row.id, stamped.error().text());
    }
    // Only the body that is sent is rewritten; `row.payload` stays as it was queued.
    body = add_order_id_from_id_prefix(row.payload);
  }
  return requested(http::api_post<Json>(context.base_url, path, body, true));
}

UploadResult upload_update(UploadContext& context, const OutboxRow& row, std::string_view path) {
  // While the capability is still unknown, an update whose payload has a base must not go out. It
  // is postponed with no reason text and no request, whereas an update without a base goes on.
  if (context.capability == SequenceCapability::Unknown && payload_has_base(row.payload)) {
    postpone_or_log(context.connection, row.id, std::nullopt);
    return settled();
  }
  // A company change goes where its payload's id says; without one, under
  // the row's id.
  auto target = row.entity == records::kinds::company
                    ? company_update_path(payload_id(row.payload).value_or(row.entity_id))
                    : resource(path, row.entity_id);
  // The target is checked before the row is marked as sent, so a refused row does not spend an
  // attempt on a request that never leaves.
  if (!target) return refuse_unsendable(context, row, target.error());
  // The guard covers both the marking and the PUT, and is released once the reply is back.
  InFlightRow in_flight(row.id);
  // Marking comes before the PUT, so a lost reply still leaves the row marked. The PUT goes out
  // even if the marking fails, and `marked` tells the caller which of the two happened.
  const bool marked = mark_outbox_row_sent(context.connection, row.id, row.payload);
  // The marking above takes the payload as queued, while the server gets the form that
  // `payload_for_server` makes of it. The two must not be swapped.
  const std::string body = payload_for_server(row.payload);
  auto reply = http::api_put<Json>(context.base_url, *target, body);
  in_flight.release();
  return requested(std::move(reply), marked);
}

UploadResult upload_sale_void(UploadContext& context, const OutboxRow& row) {
  const auto sale = lookup_sale_for_void(row.entity_id);
  // Any capability other than Present makes an invoiced sale wait. A sale that the lookup does not
  // find is not held here, and its void is sent.
  if (sale && sale->invoiced() && void_credit_note_capability() != VoidCreditNoteCapability::Present) {
    postpone_or_log(context.connection, row.id, kInvoicedVoidWaits);
    return settled();
  }
  auto target = resource(records::path_of(records::SyncModule::Sale), row.entity_id);
  if (!target) return refuse_unsendable(context, row, target.error());
  // With exceptions turned off, a payload that is not JSON becomes a discarded value instead of a
  // throw that would leave the drain pass.
  const SaleVoidRequest request = sale_void_request(Json::parse(row.payload, nullptr, false));
  // The query is joined to the finished path, after the id has been encoded as a segment, so its
  // separators are not encoded with the id.
  const std::string path = *target + request.query;
  if (request.body) return requested(http::api_delete_with_body<Json>(context.base_url, path, *request.body));
  return requested(http::api_delete<Json>(context.base_url, path));
}

UploadResult upload_finish(UploadContext& context, const OutboxRow& row, std::string_view path) {
  // For the id 42 the path ends in `sync/finish/42`: the middle part keeps its slash, and only the
  // id is encoded as a single segment.
  auto built = http::api_path({path, "sync/finish", http::PathPart::id(row.entity_id)});
  if (!built) return refuse_unsendable(context, row, built.error());
  const std::string target = std::move(*built);
  // The body is built at sending time from the payload and the local database, not sent as queued.
  // An error here means the sale could not be looked up, which may pass, so the row is postponed
  // and not killed.
  auto body = sale_payment_and_origin(row.entity_id, Json::parse(row.payload, nullptr, false), context.connection);
  if (!body) {
    util::log::warn("Outbox #{} (finish order {}): no se pudo saber si se conoce su venta ({}); se aplaza", row.id,
                    row.entity_id, body.error().text());
    postpone_or_log(context.connection, row.id, "No se pudo resolver la venta de la orden");
    return settled();
  }
  return requested(http::api_put<Json>(context.base_url, target, json::dump_compact(*body)));
}

// The server's id of a created record: the reply's "result"."id" when it is
// a non-empty text.
std::optional<std::string> server_id_of(const Json& reply) {
  // Each level is checked before it is read, so an unexpected reply gives none instead of a JSON
  // type exception. {"result":{"id":"a1"}} gives a1, while {"result":{"id":7}} gives none because
  // the id is not a text.
  if (!reply.is_object()) return std::nullopt;
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return std::nullopt;
  auto id = result->find("id");
  if (id == result->end() || !id->is_string()) return std::nullopt;
  std::string text = id->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

// Null covers both an unknown entity and a known kind that keeps its local ids, so the caller
// needs one test.
const records::EntityKind* adopting_kind(std::string_view entity) {
  const records::EntityKind* kind = records::entity_kind_by_entity(entity);
  return kind && kind->adopts_server_ids ? kind : nullptr;
}

}  // namespace

std::expected<std::string, CommandError> company_update_path(const std::optional<std::string>& id) {
  const std::string_view company = records::path_of(records::SyncModule::Company);
  // `upload_update` reaches this branch when the payload's id is an empty text: `payload_id` then
  // returns "" and not none, so the row's own id does not step in and the change goes to the
  // company as a whole.
  if (!id || id->empty()) return std::string(company) + "/";
  return resource(company, *id);
}

std::optional<std::string_view> entity_path(std::string_view entity) {
  const records::EntityKind* kind = records::entity_kind_by_entity(entity);
  // A kind that is known but has no path is treated like an unknown entity, and
  // `upload_row_uncaptured` makes its rows dead letters.
  if (!kind || kind->path.empty()) return std::nullopt;
  return kind->path;
}

std::optional<std::string> payload_id(std::string_view payload) {
  const Json value = Json::parse(payload, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  if (id == value.end() || !id->is_string()) return std::nullopt;
  // An empty text is returned as it is, unlike in `server_id_of`, so callers must tell it apart
  // from an absent id.
  return id->get<std::string>();
}

// The entity is resolved before the op, so a row of an unmapped entity dies whatever its op is.
UploadResult upload_row_uncaptured(UploadContext& context, const OutboxRow& row) {
  const auto path = entity_path(row.entity);
  if (!path) {
    util::log::error("Outbox #{}: entidad sin mapeo '{}', se deja en la cola", row.id, row.entity);
    kill_unmappable(context.connection, row, fmt::format("Entidad sin mapeo: {}", row.entity));
    return settled();
  }
  if (row.op == "create") return upload_create(context, row, *path);
  if (row.op == "update") return upload_update(context, row, *path);
  // This test must stay ahead of the general delete below, or a sale's void would go out without
  // the wait for invoiced sales and without its query and body.
  if (row.op == "delete" && row.entity == records::kinds::sale) return upload_sale_void(context, row);
  if (row.op == "delete") {
    auto target = resource(*path, row.entity_id);
    if (!target) return refuse_unsendable(context, row, target.error());
    return requested(http::api_delete<Json>(context.base_url, *target));
  }
  if (row.op == "finish") return upload_finish(context, row, *path);

  db::log_error(db::ErrorCategory::Outbox, db::ErrorSeverity::Critical, db::ErrorOperation::Upload,
                fmt::format("Outbox #{}: op sin mapeo '{}', se deja en la cola", row.id, row.op),
                db::ErrorContext{.source = "outbox::drain", .entity = row.entity, .entity_id = row.entity_id});
  kill_unmappable(context.connection, row, fmt::format("Operación sin mapeo: {}", row.op));
  return settled();
}

UploadResult upload_row(UploadContext& context, const OutboxRow& row) {
  // The capture must exist before the request is made and outlive it, since `place()` is read from
  // it afterwards.
  http::SequenceCapture capture(must_read_back(row.entity, row.op));
  UploadResult result = upload_row_uncaptured(context, row);
  // Both tests are needed: a settled row also carries a reply that counts as a success.
  if (result.requested && result.reply) result.placed_at = capture.place();
  return result;
}

ReplyHandling handle_resolved_reply(db::Connection& connection, const OutboxRow& row,
                                    const std::optional<Json>& reply, std::optional<std::int64_t> placed_at) {
  ReplyHandling handling;
  // Placing applies to any op and comes before the adoption below, which may replace the local id
  // that `row.entity_id` names.
  if (placed_at) place_uploaded_rows(row.entity, row.entity_id, row.op, row.payload, *placed_at);
  if (row.op != "create") return handling;
  if (row.entity == records::kinds::sale) {
    // These two steps run even without a reply, as when the server already had the sale. Sales
    // leave this branch early and never reach the id adoption.
    mark_uploaded_sale_synced(row.entity_id);
    resolve_count_rededucts(row.entity_id);
    if (reply) {
      if (auto skipped = stock_skipped_by_count_of(*reply)) note_stock_skipped_by_count(row.entity_id, *skipped);
      // None means the reply reports no duplicate. An empty text means a duplicate without an
      // order, and a text such as "17" means that the other till's order 17 took the sale's place.
      if (auto order = duplicated_order_id(*reply)) {
        // A duplicate that names no order is this till's own earlier upload
        // of the same sale: nothing was dropped.
        const auto origin = order->empty() ? DuplicateOrigin::OwnEarlierUpload : DuplicateOrigin::OtherTill;
        handle_duplicated_sale(connection, row.entity_id, std::string_view(*order), origin);
      }
    }
    return handling;
  }
  const records::EntityKind* adopting = adopting_kind(row.entity);
  if (!reply || !adopting) return handling;
  const auto server_id = server_id_of(*reply);
  // When the server kept the local id there is nothing to adopt: `adopted` stays false and no
  // error is set.
  if (!server_id || *server_id == row.entity_id) return handling;
  if (auto done = adopt_server_id(adopting->module, row.entity_id, *server_id, false); !done) {
    db::log_error(db::ErrorCategory::Outbox, db::ErrorSeverity::Critical, db::ErrorOperation::Upload,
                  fmt::format("No se pudo adoptar el id del servidor para {} {} ({})", row.entity, row.entity_id,
                              *server_id),
                  db::ErrorContext{.source = "outbox::drain",
                                   .entity = row.entity,
                                   .entity_id = row.entity_id,
                                   .http_status = std::nullopt,
                                   .attempt = std::nullopt,
                                   .details = done.error()});
    // The failure is both logged and handed back, because the caller must know not to settle the
    // row.
    handling.adoption_error = fmt::format("No se pudo adoptar el id del servidor {}: {}", *server_id, done.error());
    return handling;
  }
  util::log::plain("Outbox: {} {} quedó con el id del servidor {}", row.entity, row.entity_id, *server_id);
  handling.adopted = true;
  return handling;
}

}  // namespace belmo::outbox
