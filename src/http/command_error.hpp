// CommandError: the one error of the API client and of the commands. Every
// backend call answers with its record or with one of these values, and the
// commands pass it on unchanged. It has three renderings: the JSON value the
// front end receives as a failed command's error, the display text of plain
// failure messages and console lines, and the debug text that log lines use
// and the outbox stores as a row's last error (the outbox later compares it
// with the bare names "Network", "Timeout" and "BusinessChanged" and takes
// the message back out of ApiError(...) and HttpStatus(...)).
//
// A plain value: copy it freely and use it on any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace belmo::http {

// Text that the front end sees for BusinessChanged, in the shape of an ApiError.
inline constexpr std::string_view kBusinessChangedMessage =
    "El negocio activo cambió durante la petición; intenta de nuevo.";

class CommandError {
 public:
  // The variants, in declaration order.
  enum class Kind : std::uint8_t {
    NotFound,
    Unauthorized,
    Unknown,
    Network,
    Timeout,
    ParseError,
    Forbidden,
    Conflict,
    ApiError,
    HttpStatus,
    ForbiddenBecause,
    BusinessChanged,
  };

  // A unit variant (any kind but ApiError, HttpStatus and ForbiddenBecause;
  // those given here get an empty text and, for HttpStatus, status 0).
  explicit CommandError(Kind kind) : kind_(kind) {}

  static CommandError not_found() { return CommandError(Kind::NotFound); }
  static CommandError unauthorized() { return CommandError(Kind::Unauthorized); }
  static CommandError unknown() { return CommandError(Kind::Unknown); }
  static CommandError network() { return CommandError(Kind::Network); }
  static CommandError timeout() { return CommandError(Kind::Timeout); }
  static CommandError parse_error() { return CommandError(Kind::ParseError); }
  static CommandError forbidden() { return CommandError(Kind::Forbidden); }
  static CommandError conflict() { return CommandError(Kind::Conflict); }
  static CommandError business_changed() { return CommandError(Kind::BusinessChanged); }
  static CommandError api_error(std::string message);
  // No text and an empty text are different values.
  static CommandError http_status(std::uint16_t status, std::optional<std::string> text = std::nullopt);
  static CommandError forbidden_because(std::string reason);

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }

  // ApiError: the message; ForbiddenBecause: the reason; HttpStatus: its text
  // when it has one; empty otherwise.
  const std::string& text() const { return text_; }
  // HttpStatus only (0 for the others).
  std::uint16_t status() const { return status_; }
  // HttpStatus: whether it carries a text.
  bool has_text() const { return has_text_; }
  std::optional<std::string> status_text() const;

  friend bool operator==(const CommandError&, const CommandError&) = default;

 private:
  Kind kind_;
  std::uint16_t status_ = 0;
  bool has_text_ = false;
  std::string text_;
};

// The bare variant name ("Network", "HttpStatus", ...).
std::string_view command_error_name(CommandError::Kind kind);

// What the front end receives: "Network", {"ApiError":"..."},
// {"HttpStatus":[409,"x"]}, {"HttpStatus":[503,null]}; ForbiddenBecause as
// "Forbidden" (its reason is not sent); BusinessChanged as an ApiError.
nlohmann::json command_error_to_json_value(const CommandError& error);

// "Network error", "HTTP error 500", the text of ApiError, ...
std::string command_error_display_fmt(const CommandError& error);

// Network, ApiError("x"), HttpStatus(409, Some("x")), HttpStatus(503, None),
// ForbiddenBecause("x"); texts quoted with their special characters escaped.
std::string command_error_debug_fmt(const CommandError& error);

}  // namespace belmo::http

// fmt: "{}" is the display text, "{:?}" the debug text.
template <>
struct fmt::formatter<belmo::http::CommandError> {
  bool debug = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for CommandError");
    return it;
  }
  template <class Ctx>
  auto format(const belmo::http::CommandError& e, Ctx& ctx) const {
    const std::string text = debug ? belmo::http::command_error_debug_fmt(e) : belmo::http::command_error_display_fmt(e);
    return fmt::format_to(ctx.out(), "{}", text);
  }
};
