/*
 * Sends one stored ingredient change straight to the server and tells the outbox how it went. A
 * create or update first turns its record into JSON; each push then asks the outbox for a ticket
 * and makes its request only while holding one. From there each path gives the ticket up once, by
 * move: to a resolve call with the error, or to a settling call after a good reply.
 */
#include "modules/ingredients/push.hpp"

#include "config/api_base_url.hpp"
#include "http/api_path.hpp"
#include "http/typed_requests.hpp"
#include "json/write.hpp"
#include "modules/entity_push/frames.hpp"
#include "outbox/direct.hpp"
#include "outbox/direct_outcome.hpp"
#include "outbox/neighbours.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"
#include "records/sync_write_reply.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <exception>

namespace belmo::ingredients::try_sync {
namespace {

constexpr std::string_view kEntity = records::kinds::ingredient;

const entity_push::EntityDescriptor kIngredient = entity_push::descriptor_of(
    records::SyncModule::Ingredient, "No se pudo reconciliar id de ingrediente ({} -> {}): {}");

// Called before a ticket is taken, so a record that cannot be written as JSON ends the push with
// nothing to resolve.
std::optional<std::string> payload_of(const records::Ingredient& ingredient) {
  try {
    return json::to_json_text(ingredient);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "ingredients/{id}", the id as one path segment.
std::expected<std::string, http::CommandError> resource(std::string_view id) {
  return http::api_path({kIngredient.path, http::PathPart::id(id)});
}

}  // namespace

void push_ingredient_create(records::Ingredient ingredient) {
  if (!ingredient.id) return;
  const std::string id = *ingredient.id;
  auto payload = payload_of(ingredient);
  if (!payload) return;
  std::optional<outbox::DirectAttempt> ticket = outbox::begin_direct_create(kEntity, id, "create");
  if (!ticket) return;
  auto reply = http::api_post<records::ReponseCreateIngredientServer>(config::api_base_url(), kIngredient.path, *payload,
                                                                      true);
  if (!reply) {
    outbox::resolve_direct_create(std::move(*ticket), reply.error());
    return;
  }
  // Both ids go along because the server may have stored the ingredient under its own; a reply
  // without an id passes an empty text.
  entity_push::settle_create(kIngredient, std::move(*ticket), id, reply->result.id.value_or(""), reply->sync);
}

void push_ingredient_update(std::optional<std::int64_t> row_id, records::Ingredient ingredient) {
  if (!ingredient.id) return;
  const std::string id = *ingredient.id;
  auto payload = payload_of(ingredient);
  if (!payload) return;
  // The payload is part of the decision because a change without a queued row is queued here, with
  // the same text the PUT then carries.
  std::optional<outbox::DirectAttempt> ticket = outbox::decide_direct_update(row_id, kEntity, id, "update", *payload);
  if (!ticket) return;
  auto path = resource(id);
  // The ticket is already held, so an id that gives no path must be resolved like a failed
  // request.
  if (!path) {
    outbox::resolve_direct_attempt(std::move(*ticket), path.error());
    return;
  }
  auto reply = http::api_put<records::ReponseCreateIngredientServer>(config::api_base_url(), *path, *payload);
  if (!reply) {
    outbox::resolve_direct_attempt(std::move(*ticket), reply.error());
    return;
  }
  outbox::finish_direct_upload(std::move(*ticket), std::nullopt);
  outbox::handle_write_piggyback(reply->sync);
}

void push_ingredient_delete(std::optional<std::int64_t> row_id, std::string id) {
  // The bare id is both entity id and payload, the same pair the repository queues for a delete.
  std::optional<outbox::DirectAttempt> ticket = outbox::decide_direct_update(row_id, kEntity, id, "delete", id);
  if (!ticket) return;
  auto path = resource(id);
  if (!path) {
    outbox::resolve_direct_attempt(std::move(*ticket), path.error());
    return;
  }
  auto reply = http::api_delete<records::ReponseDeleteServer>(config::api_base_url(), *path);
  if (!reply) {
    outbox::resolve_direct_attempt(std::move(*ticket), reply.error());
    return;
  }
  // The delete's sync part asks for no pull.
  outbox::finish_direct_upload(std::move(*ticket), std::nullopt);
}

}  // namespace belmo::ingredients::try_sync
