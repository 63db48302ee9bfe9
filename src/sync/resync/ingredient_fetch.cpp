/*
 * Reads the server's ingredient list in one request and unwraps it for the caller, who decides
 * what to do with it. A failure is printed here and also returned.
 */
#include "sync/resync/ingredient_fetch.hpp"

#include "config/api_base_url.hpp"
#include "http/typed_requests.hpp"
#include "records/sync_write_reply.hpp"
#include "util/log.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"

#include <fmt/format.h>

namespace belmo::sync::resync {

std::expected<std::vector<records::Ingredient>, http::CommandError> fetch_remote_ingredients() {
  // Used for both the request and the failure line, so the two name the same resource.
  const std::string_view path = records::path_of(records::SyncModule::Ingredient);
  auto reply = http::api_get<records::IngredientList>(config::api_base_url(), path, std::nullopt, true,
                                                     http::ReplySize::List);
  if (!reply) {
    util::log::line(util::log::Stream::Err, util::log::Color::None,
                    fmt::format("sync_ingredients: no se pudo leer GET /{}: {}", path,
                                http::command_error_debug_fmt(reply.error())));
    return std::unexpected(std::move(reply.error()));
  }
  // A server without ingredients gives an empty vector, which is a success and not an error.
  return std::move(reply->result);
}

}  // namespace belmo::sync::resync
