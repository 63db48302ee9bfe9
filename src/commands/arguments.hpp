// Reading a command's arguments from the JSON object of its invocation. Each
// reader takes one key (matched exactly; keys no argument names are ignored)
// and gives the value, or the argument error the front end receives:
// "invalid args `{key}` for command `{command}`: {reason}", the reason being
// "command {command} missing required key {key}" for an absent required key
// or the JSON reader's description of a value of the wrong kind.
//
// The object is read with its members sorted; an invocation may also carry
// the same arguments in the order they came in, which `any` then gives back
// as it came, so that a value passed on (a relayed body) keeps its order.
//
// Pure: any thread. A command reads its arguments in its declared order and
// stops at the first error.
#pragma once

#include "json/read.hpp"
#include "util/try.hpp"

// The whole JSON type, not its declaration: the record readers below are
// templates that look into the value.
#include <nlohmann/json.hpp>

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::commands {

// An argument error, already written as the text the front end receives.
struct ArgumentError {
  std::string message;
};

// One argument a shell read straight from the text of its request, before
// the command was dispatched: `value` holds what `Arguments::record` for
// `key` gives (a record of the type the command registered it with).
// Given once: a second ask for the key reads it from the object.
struct ArgumentReadAhead {
  std::string key;
  std::any value;
};

class Arguments {
 public:
  // `in_order`, when given, is `object` with its members in the order they
  // came in; it outlives the Arguments.
  Arguments(std::string_view command, const nlohmann::json& object, const nlohmann::ordered_json* in_order = nullptr)
      : command_(command), object_(&object), in_order_(in_order) {}
  // The same with `object` in the order it came in given only when first
  // asked for (most bodies never ask): `in_order` gives it, or none.
  Arguments(std::string_view command, const nlohmann::json& object,
            std::function<const nlohmann::ordered_json*()> in_order)
      : command_(command), object_(&object), in_order_(nullptr), read_in_order_(std::move(in_order)) {}
  // The same with `object` too built only when first asked for, and one
  // argument read ahead (see `ArgumentReadAhead`), which outlives the
  // Arguments. A command that asks for nothing but that argument never
  // has its object built.
  Arguments(std::string_view command, std::function<const nlohmann::json*()> object,
            std::function<const nlohmann::ordered_json*()> in_order, ArgumentReadAhead* ahead)
      : command_(command),
        object_(nullptr),
        read_object_(std::move(object)),
        in_order_(nullptr),
        read_in_order_(std::move(in_order)),
        ahead_(ahead) {}

  std::string_view command() const { return command_; }

  // text: a string; absent and null refused.
  std::expected<std::string, ArgumentError> text(std::string_view key) const;
  // optional text / boolean / whole number (0..4294967295) / object: absent
  // and null are none.
  std::expected<std::optional<std::string>, ArgumentError> optional_text(std::string_view key) const;
  std::expected<std::optional<bool>, ArgumentError> optional_bool(std::string_view key) const;
  std::expected<std::optional<std::uint32_t>, ArgumentError> optional_whole(std::string_view key) const;
  std::expected<std::optional<nlohmann::json>, ArgumentError> optional_object(std::string_view key) const;
  // any JSON value, null included; absent refused. Its objects keep the
  // member order the invocation gave them (sorted without `in_order`).
  std::expected<nlohmann::ordered_json, ArgumentError> any(std::string_view key) const;

  // A record (object form or array form) or a list of records, through the
  // record's own reader; absent and null refused.
  template <class T>
  std::expected<T, ArgumentError> record(std::string_view key) const {
    if (ahead_ != nullptr && ahead_->key == key) {
      if (T* given = std::any_cast<T>(&ahead_->value)) {
        T out = std::move(*given);
        ahead_->key.clear();
        return out;
      }
    }
    auto value = TRY(required(key));
    auto read = json::deserialize_from_value<T>(*value);
    if (!read) return std::unexpected(invalid(key, read.error().message));
    return std::move(*read);
  }
  template <class T>
  std::expected<std::vector<T>, ArgumentError> records(std::string_view key) const {
    return record<std::vector<T>>(key);
  }
  // An optional record: absent and null are none.
  template <class T>
  std::expected<std::optional<T>, ArgumentError> optional_record(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<T>{};
    auto read = json::deserialize_from_value<T>(*value);
    if (!read) return std::unexpected(invalid(key, read.error().message));
    return std::optional<T>(std::move(*read));
  }

  ArgumentError invalid(std::string_view key, std::string_view reason) const;

 private:
  const nlohmann::json* find(std::string_view key) const;
  std::expected<const nlohmann::json*, ArgumentError> required(std::string_view key) const;

  const nlohmann::json& object() const;
  const nlohmann::ordered_json* ordered() const;

  std::string command_;
  mutable const nlohmann::json* object_;  // null until `read_object_` gave it
  std::function<const nlohmann::json*()> read_object_;
  const nlohmann::ordered_json* in_order_;
  std::function<const nlohmann::ordered_json*()> read_in_order_;
  ArgumentReadAhead* ahead_ = nullptr;
};

}  // namespace belmo::commands
