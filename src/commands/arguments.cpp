/*
 * Finds a key in the arguments object and turns its value into a typed result or an error text.
 * The lookups here go through find, which takes the sorted form from object(), built on first
 * need. An absent key is none for the optional readers, while required refuses it. A value found
 * goes to the JSON reader, and invalid wraps its failure with key and command. Only any then
 * consults the ordered form.
 */
#include "commands/arguments.hpp"
#include "util/try.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace belmo::commands {

namespace {

template <class T>
std::expected<T, ArgumentError> read_as(const Arguments& args, std::string_view key, const nlohmann::json& value) {
  auto read = json::deserialize_from_value<T>(value);
  if (!read) return std::unexpected(args.invalid(key, read.error().message));
  return std::move(*read);
}

}  // namespace

ArgumentError Arguments::invalid(std::string_view key, std::string_view reason) const {
  return ArgumentError{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason)};
}

const nlohmann::json& Arguments::object() const {
  // Only the constructor that takes an object builder leaves object_ null, so read_object_ has
  // been given whenever this calls it.
  if (object_ == nullptr) object_ = read_object_();
  return *object_;
}

const nlohmann::json* Arguments::find(std::string_view key) const {
  const nlohmann::json& object = this->object();
  // Arguments that are an array, a text or null hold no keys: required readers report a missing
  // key, optional ones give none.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::expected<const nlohmann::json*, ArgumentError> Arguments::required(std::string_view key) const {
  const nlohmann::json* value = find(key);
  // Command and key appear twice in the full text: "invalid args `id` for command `x`: command x
  // missing required key id".
  if (value == nullptr) return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  return value;
}

std::expected<std::string, ArgumentError> Arguments::text(std::string_view key) const {
  auto value = TRY(required(key));
  return read_as<std::string>(*this, key, *value);
}

std::expected<std::optional<std::string>, ArgumentError> Arguments::optional_text(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr) return std::optional<std::string>{};
  return read_as<std::optional<std::string>>(*this, key, *value);
}

std::expected<std::optional<bool>, ArgumentError> Arguments::optional_bool(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr) return std::optional<bool>{};
  return read_as<std::optional<bool>>(*this, key, *value);
}

std::expected<std::optional<std::uint32_t>, ArgumentError> Arguments::optional_whole(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr) return std::optional<std::uint32_t>{};
  return read_as<std::optional<std::uint32_t>>(*this, key, *value);
}

std::expected<std::optional<nlohmann::json>, ArgumentError> Arguments::optional_object(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<nlohmann::json>{};
  // Reading into a map refuses a list or a plain value; the map is then dropped and the original
  // value copied.
  auto map = json::deserialize_from_value<std::map<std::string, nlohmann::json>>(*value);
  if (!map) return std::unexpected(invalid(key, map.error().message));
  return std::optional<nlohmann::json>(*value);  // its depth was checked by the read
}

std::expected<nlohmann::ordered_json, ArgumentError> Arguments::any(std::string_view key) const {
  auto value = TRY(required(key));
  // Through the value reader, so that a value too deep to copy is refused.
  auto read = TRY(read_as<nlohmann::json>(*this, key, *value));
  if (const nlohmann::ordered_json* in_order = ordered(); in_order != nullptr && in_order->is_object()) {
    auto it = in_order->find(key);
    if (it != in_order->end()) return *it;  // the same value, members as they came
  }
  // Without an ordered form, members come back sorted: {"b":1,"a":2} gives a before b.
  return nlohmann::ordered_json(read);
}

const nlohmann::ordered_json* Arguments::ordered() const {
  // A function's result is not kept here, so each call asks it again.
  if (in_order_ != nullptr || !read_in_order_) return in_order_;
  return read_in_order_();
}

}  // namespace belmo::commands
