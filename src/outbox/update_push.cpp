#include "outbox/update_push.hpp"

#include "config/api_base_url.hpp"
#include "http/api_path.hpp"
#include "http/reply_reader.hpp"
#include "http/typed_requests.hpp"
#include "outbox/base.hpp"
#include "outbox/direct_outcome.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/sequence_capability.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_reply.hpp"
#include "util/log.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace belmo::outbox {

namespace {

hooks::UploadFollowUp update_follow_up(const std::string& entity, const std::string& entity_id, bool rejected,
                                       std::optional<nlohmann::json> reply, const std::string& payload,
                                       std::optional<std::int64_t> placed_at = std::nullopt) {
  hooks::UploadFollowUp out;
  out.rejected = rejected;
  out.reply = std::move(reply);
  out.entity = entity;
  out.entity_id = entity_id;
  out.op = "update";
  out.payload = payload;
  out.placed_at = placed_at;
  return out;
}

// A pull when the reply's "sync" reads as a SyncResponse (the check for
// events is the piggy-back handler's own).
void pull_if_piggybacked(const nlohmann::json& reply) {
  if (!reply.is_object()) return;
  auto sync = reply.find("sync");
  if (sync == reply.end()) return;
  auto response = records::sync_response_from_value(*sync);
  if (!response) return;
  request_pull_after_piggyback(*response);
}

}  // namespace

std::optional<std::string> direct_update_path(std::string_view entity, std::string_view entity_id) {
  const records::EntityKind* kind = records::entity_kind_by_entity(entity);
  if (!kind || !kind->direct_update) return std::nullopt;
  auto path = http::api_path({kind->path, http::PathPart::id(entity_id)});
  if (!path) return std::nullopt;
  return std::move(*path);
}

void push_direct_update(DirectAttempt ticket, std::string_view path) {
  // Registered before the payload is read, so no merge or rebase touches the
  // row from here until its outcome is stored; released on every way out.
  InFlightRow in_flight(ticket.row_id);

  std::optional<std::string> payload = read_direct_payload(ticket);
  if (!payload) {
    util::log::plain("Outbox #{}: la fila ya no está (fusionada o resuelta); el intento directo no envía nada",
                     ticket.row_id);
    in_flight.release();
    direct_attempt_guard_drop(ticket);
    return;
  }

  if (payload_has_base(*payload) && probe_sequence_capability() == SequenceCapability::Unknown) {
    // Without knowing whether the backend takes the marker the row waits
    // for the drain, attempts unchanged.
    in_flight.release();
    direct_attempt_guard_drop(ticket);
    return;
  }

  const std::string body =
      sequence_capability() == SequenceCapability::Supported ? *payload : strip_edit_marker(*payload);

  bool marked = false;
  if (auto connection = open_database_for("marcar la fila del intento directo como enviada")) {
    marked = mark_outbox_row_sent(*connection, ticket.row_id, *payload);
  }
  ticket.sent = marked;

  // The ticket is handed over to the outcome handling below.
  const std::string entity = ticket.entity;
  const std::string entity_id = ticket.entity_id;

  std::optional<std::int64_t> placed_at;
  auto reply = http::request_placed(
      placed_at, [&] { return http::api_put<nlohmann::json>(config::api_base_url(), path, body); });
  if (reply) {
    finish_direct_upload(std::move(ticket), payload);
    in_flight.release();
    hooks::resolve_deferred_after_upload(update_follow_up(entity, entity_id, false, *reply, *payload, placed_at));
    pull_if_piggybacked(*reply);
    return;
  }

  const SyncErrorClass cls = resolve_direct_attempt(std::move(ticket), reply.error());
  in_flight.release();
  if (cls == SyncErrorClass::Succeeded || cls == SyncErrorClass::DeadNow) {
    hooks::resolve_deferred_after_upload(
        update_follow_up(entity, entity_id, cls == SyncErrorClass::DeadNow, std::nullopt, *payload));
  }
}

}  // namespace belmo::outbox
