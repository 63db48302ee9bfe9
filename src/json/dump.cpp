/*
 * Four overloads over two value types share two templates: one has the library replace bytes that
 * are not UTF-8 while it writes, the other lets it throw and turns that exception into an error
 * string.
 */
#include "json/dump.hpp"

#include <nlohmann/json.hpp>

namespace belmo::json {
namespace {

template <class J>
std::string dump_replacing(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

template <class J>
std::expected<std::string, std::string> dump_strict(const J& value) {
  try {
    return value.dump();
  } catch (const typename J::type_error& e) {
    // Only the type error is caught; std::bad_alloc still reaches the caller.
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::string dump_compact(const nlohmann::json& value) { return dump_replacing(value); }
std::string dump_compact(const nlohmann::ordered_json& value) { return dump_replacing(value); }

std::expected<std::string, std::string> dump_compact_strict(const nlohmann::json& value) { return dump_strict(value); }
std::expected<std::string, std::string> dump_compact_strict(const nlohmann::ordered_json& value) {
  return dump_strict(value);
}

}  // namespace belmo::json
