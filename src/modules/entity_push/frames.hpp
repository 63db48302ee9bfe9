// The three frames of the direct pushes of categories, zones, tables and
// products, driven by an entity descriptor: what the outbox calls the
// entity, its backend path, the record's writer (the json layer), the create
// reply, the adoption of a server id with its failure line, and whether the
// create reply is printed.
//
// - create: the outbox's create ticket is taken before anything is sent and
//   held until the row is settled, so the drain never sends the same create
//   while the POST runs, however slow. When the server gives another id, the
//   create row goes in the adoption's transaction, then the ticket is
//   released and the rows behind it brought forward under the new id; a
//   failed adoption prints the member's line and leaves the create row to
//   the drain (which posts again and adopts).
// - update: `decide_direct_update`, then `push_direct_update` sends the row's
//   own payload.
// - delete: `decide_direct_update`, the DELETE, then `finish_direct_upload`
//   or `resolve_direct_attempt`.
//
// Blocking; run on a background task inside the origin business's scope.
// Nothing is reported to the launcher: what cannot be settled stays queued.
#pragma once

#include "config/api_base_url.hpp"
#include "http/command_error.hpp"
#include "http/typed_requests.hpp"
#include "json/debug.hpp"
#include "json/write.hpp"
#include "outbox/direct.hpp"
#include "outbox/direct_outcome.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_reply.hpp"
#include "records/sync_write_reply.hpp"
#include "util/log.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::entity_push {

// A kind's names come from the table of kinds; a kind that adopts server
// ids (records::EntityKind::adopts_server_ids) adopts the id of an accepted
// create in one transaction that also deletes the create row under the local
// id (outbox::adopt_server_id), and a failure prints `adoption_line`; any
// other keeps its local id.
struct EntityDescriptor {
  records::SyncModule module;
  std::string_view entity;  // "category"
  std::string_view path;    // "categories"
  bool adopts = false;
  // "No se pudo reconciliar id de categoría ({} -> {}): {}"
  std::string_view adoption_line;
  bool print_reply = false;  // "Esta es la respuesta sa{}"
};

// The descriptor of a kind, from its entry in the table of kinds.
EntityDescriptor descriptor_of(records::SyncModule module, std::string_view adoption_line = {},
                               bool print_reply = false);

// After an accepted POST: without another id the row goes and the ticket is
// released; with one, the adoption (create row included), the ticket
// released and the rows behind brought forward under the new id. Then the
// reply's sync part asks a pull when it carries events.
void settle_create(const EntityDescriptor& entity, outbox::DirectAttempt ticket, std::string_view local_id,
                   std::string_view server_id, const std::optional<records::SyncResponse>& sync);

template <class Reply, class Record>
void run_create(const EntityDescriptor& entity, const Record& record) {
  std::optional<outbox::DirectAttempt> ticket = outbox::begin_direct_create(entity.entity, record.id, "create");
  if (!ticket) return;
  auto reply = http::api_post<Reply>(config::api_base_url(), entity.path, json::to_json_text(record), true);
  if (!reply) {
    outbox::resolve_direct_create(std::move(*ticket), reply.error());
    return;
  }
  if (entity.print_reply) util::log::plain("Esta es la respuesta sa{}", json::debug_text(*reply));
  settle_create(entity, std::move(*ticket), record.id, reply->result.id, reply->sync);
}

void run_update(const EntityDescriptor& entity, std::optional<std::int64_t> row_id, std::string_view id,
                const std::string& payload);
void run_delete(const EntityDescriptor& entity, std::optional<std::int64_t> row_id, const std::string& id);

// The request of a ticketed write on "{collection}/{id}", given that path.
using DirectWrite =
    std::function<std::expected<records::ReponseDeleteServer, http::CommandError>(const std::string& path)>;

// The frame of the delete (and of an order's finish): `decide_direct_update`
// for the row of (entity, id, op), the request on "{collection}/{id}" (the id
// as one path segment), then `finish_direct_upload` and the reply's sync part,
// or `resolve_direct_attempt`.
void run_direct_write(const EntityDescriptor& entity, std::optional<std::int64_t> row_id, const std::string& id,
                      std::string_view op, std::string_view payload, std::string_view collection,
                      const DirectWrite& send);

}  // namespace belmo::entity_push
