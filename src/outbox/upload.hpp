// The upload of one queued row by the drain pass: the request its op and
// entity call for (POST to the entity's path for a create, PUT for an update
// or an order finish, DELETE for a delete or a sale void), or the settling of
// a row that cannot be sent yet (postponed without spending an attempt) or
// cannot be sent at all (dead letter with the reason). After a request that
// ended well, `handle_resolved_reply` does the entity's reply handling:
// accepted-sale bookkeeping, dropped sale copies, adoption of a server id.
//
// Runs inside the drain pass, on its thread and connection; one request at a
// time. Identifiers go into paths as one encoded segment each.
#pragma once

#include "db/connection.hpp"
#include "http/command_error.hpp"
#include "outbox/queue.hpp"
#include "outbox/sequence_capability.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::outbox {

// The REST resource of an entity ("sale" -> "sales", "recipe" ->
// "inventory/recipes", ...); none for any other name ("station").
std::optional<std::string_view> entity_path(std::string_view entity);

// The payload's "id" member when the payload reads as JSON and it is a text.
std::optional<std::string> payload_id(std::string_view payload);

// Where a company change goes: "company/" for an absent or empty id (the
// company as a whole), else "company/" + the id as one path segment (an id
// that can never be one, "." or "..", is refused). The direct push and the
// drain both send there.
std::expected<std::string, CommandError> company_update_path(const std::optional<std::string>& id);

struct UploadContext {
  db::Connection& connection;
  std::string base_url;
  SequenceCapability capability = SequenceCapability::Unknown;
};

struct UploadResult {
  // False: the row was settled without a request (postponed or dead), and
  // `reply` is not to be looked at.
  bool requested = false;
  std::expected<nlohmann::json, CommandError> reply = nlohmann::json();
  bool marked_sent = false;  // an update spent its attempt when it was sent
  // Where the server put the request's events in its order (the reply's
  // "x-sync-seq"), for the rows the upload settles to take their place.
  std::optional<std::int64_t> placed_at;
};

// `row.payload` is the payload as just read again from the queue.
UploadResult upload_row(UploadContext& context, const OutboxRow& row);

struct ReplyHandling {
  bool adopted = false;                      // the local records now carry the server's id
  std::optional<std::string> adoption_error;  // the adoption failed: the row must not be settled
};

// The reply handling of a row whose upload succeeded (`reply` given) or that
// the server already had (`reply` none).
ReplyHandling handle_resolved_reply(db::Connection& connection, const OutboxRow& row,
                                    const std::optional<nlohmann::json>& reply,
                                    std::optional<std::int64_t> placed_at = std::nullopt);

}  // namespace belmo::outbox
