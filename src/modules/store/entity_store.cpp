/*
 * Logs a failed step's words and error text and answers Unknown; the DbError overload forwards its
 * pool text to the other, so both log alike.
 */
#include "modules/store/entity_store.hpp"

#include "util/log.hpp"

namespace belmo::modules::store {

std::unexpected<http::CommandError> failed(std::string_view words, const db::DbError& error) {
  return failed(words, error.pool_text());
}

std::unexpected<http::CommandError> failed(std::string_view words, std::string_view error) {
  util::log::error("{}{}", words, error);
  return std::unexpected(http::CommandError::unknown());
}

}  // namespace belmo::modules::store
