/*
 * Sends a stored change to the backend right away, with the outbox deciding whether it may go and
 * recording how it ended. The update and delete frames first ask for a ticket and send nothing
 * without one; a create arrives here with its ticket already taken and its POST accepted. Deletes
 * are the general direct write with a fixed request. Where a reply is read here, its sync part is
 * handled last, after the ticket is settled.
 */
#include "modules/entity_push/frames.hpp"

#include "http/api_path.hpp"
#include "outbox/adoption.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/update_push.hpp"
#include "records/sync_write_reply.hpp"
#include "runtime/drain_signal.hpp"

#include <fmt/format.h>

namespace belmo::entity_push {

EntityDescriptor descriptor_of(records::SyncModule module, std::string_view adoption_line, bool print_reply) {
  // A module without an entry gives a null kind: the names stay empty and nothing is adopted.
  // `adoption_line` is kept as a view, so its text must outlive the descriptor.
  const records::EntityKind* kind = records::entity_kind(module);
  return {.module = module,
          .entity = kind ? kind->entity : std::string_view{},
          .path = kind ? kind->path : std::string_view{},
          .adopts = kind && kind->adopts_server_ids,
          .adoption_line = adoption_line,
          .print_reply = print_reply};
}

void settle_create(const EntityDescriptor& entity, outbox::DirectAttempt ticket, std::string_view local_id,
                   std::string_view server_id, const std::optional<records::SyncResponse>& sync) {
  // Three cases need no renaming: the kind keeps its ids, the reply has no id, or the ids agree.
  // For an adopting kind, local "a1" with reply "a1" ends here, while reply "s9" goes on to the
  // adoption.
  if (!entity.adopts || server_id.empty() || server_id == local_id) {
    outbox::finish_direct_create(std::move(ticket));
  } else if (auto adopted = outbox::adopt_server_id(entity.module, local_id, server_id, true); adopted) {
    runtime::emit_sync_queue_changed();
    // Dropped and not moved away, because its entity, op and row id are still read below.
    outbox::direct_attempt_guard_drop(ticket);
    // The rows that waited behind the create now carry the server's id.
    outbox::DirectAttempt renamed;
    renamed.entity = ticket.entity;
    renamed.entity_id = std::string(server_id);
    renamed.op = ticket.op;
    renamed.row_id = ticket.row_id;
    outbox::bring_forward_waiting_rows(renamed);
    // The adoption made the rows that named the record due: the drain takes
    // them now rather than at the time they waited for.
    runtime::signal_drain();
  } else {
    // The line is a runtime format whose placeholders take the local id, the server id and the
    // error, in that order. The finished text goes in as an argument, so braces in it are not
    // parsed again.
    util::log::error("{}", fmt::format(fmt::runtime(entity.adoption_line), local_id, server_id, adopted.error()));
    // The create row stays: the drain posts it again and adopts.
    outbox::direct_attempt_guard_drop(ticket);
  }
  outbox::handle_write_piggyback(sync);
}

void run_update(const EntityDescriptor& entity, std::optional<std::int64_t> row_id, std::string_view id,
                const std::string& payload) {
  // The payload goes to this call only; the push below gets just the ticket and the path.
  std::optional<outbox::DirectAttempt> ticket = outbox::decide_direct_update(row_id, entity.entity, id, "update", payload);
  if (!ticket) return;
  // An id that cannot be a path segment: the drain settles the row.
  std::optional<std::string> path = outbox::direct_update_path(entity.entity, id);
  if (!path) return;
  outbox::push_direct_update(std::move(*ticket), *path);
}

void run_delete(const EntityDescriptor& entity, std::optional<std::int64_t> row_id, const std::string& id) {
  // The id is passed twice, as the record's id and as the payload of the "delete" row.
  run_direct_write(entity, row_id, id, "delete", id, entity.path, [](const std::string& path) {
    return http::api_delete<records::ReponseDeleteServer>(config::api_base_url(), path);
  });
}

void run_direct_write(const EntityDescriptor& entity, std::optional<std::int64_t> row_id, const std::string& id,
                      std::string_view op, std::string_view payload, std::string_view collection,
                      const DirectWrite& send) {
  std::optional<outbox::DirectAttempt> ticket = outbox::decide_direct_update(row_id, entity.entity, id, op, payload);
  if (!ticket) return;
  auto path = http::api_path({collection, http::PathPart::id(id)});
  if (!path) {
    // A path that cannot be built is settled like a failed request, whereas `run_update` returns
    // and leaves the row alone.
    outbox::resolve_direct_attempt(std::move(*ticket), path.error());
    return;
  }
  auto reply = send(*path);
  if (!reply) {
    outbox::resolve_direct_attempt(std::move(*ticket), reply.error());
    return;
  }
  // The ticket is given up here; after this line only the reply may be used.
  outbox::finish_direct_upload(std::move(*ticket), std::nullopt);
  outbox::handle_write_piggyback(reply->sync);
}

}  // namespace belmo::entity_push
