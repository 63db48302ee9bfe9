/*
 * Builds the error values that carry data and renders any error in three forms: JSON for the front
 * end, display text and debug text. Each rendering switches on the kind and reads only the fields
 * that kind fills, so a new kind needs a decision in each switch. The reason of ForbiddenBecause
 * appears in the debug text alone.
 */
#include "http/command_error.hpp"

#include "json/debug.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace belmo::http {

CommandError CommandError::api_error(std::string message) {
  // `has_text_` stays false here although `text_` is filled; the flag has meaning for HttpStatus
  // only.
  CommandError e(Kind::ApiError);
  e.text_ = std::move(message);
  return e;
}

CommandError CommandError::http_status(std::uint16_t status, std::optional<std::string> text) {
  CommandError e(Kind::HttpStatus);
  e.status_ = status;
  // The flag, not the emptiness of `text_`, records that a text was given, so "" and no text stay
  // distinct in equality and in all three renderings.
  if (text) {
    e.has_text_ = true;
    e.text_ = std::move(*text);
  }
  return e;
}

CommandError CommandError::forbidden_because(std::string reason) {
  CommandError e(Kind::ForbiddenBecause);
  e.text_ = std::move(reason);
  return e;
}

std::optional<std::string> CommandError::status_text() const {
  // Other kinds give nothing even when they hold a message; that one is read through text().
  if (kind_ != Kind::HttpStatus || !has_text_) return std::nullopt;
  return text_;
}

std::string_view command_error_name(CommandError::Kind kind) {
  using K = CommandError::Kind;
  switch (kind) {
    case K::NotFound: return "NotFound";
    case K::Unauthorized: return "Unauthorized";
    case K::Unknown: return "Unknown";
    case K::Network: return "Network";
    case K::Timeout: return "Timeout";
    case K::ParseError: return "ParseError";
    case K::Forbidden: return "Forbidden";
    case K::Conflict: return "Conflict";
    case K::ApiError: return "ApiError";
    case K::HttpStatus: return "HttpStatus";
    case K::ForbiddenBecause: return "ForbiddenBecause";
    case K::BusinessChanged: return "BusinessChanged";
  }
  return "Unknown";
}

nlohmann::json command_error_to_json_value(const CommandError& error) {
  using K = CommandError::Kind;
  switch (error.kind()) {
    case K::ApiError: return nlohmann::json::object({{"ApiError", error.text()}});
    case K::HttpStatus: {
      // Starting from an explicit array keeps the pair a JSON array, with the status always first
      // and null holding the place of a missing text.
      nlohmann::json pair = nlohmann::json::array();
      pair.push_back(error.status());
      if (error.has_text()) pair.push_back(error.text());
      else pair.push_back(nullptr);
      nlohmann::json out = nlohmann::json::object();
      out["HttpStatus"] = std::move(pair);
      return out;
    }
    // The front end is not told why: it sees a plain Forbidden.
    case K::ForbiddenBecause: return "Forbidden";
    // Reaches the front end as an ApiError carrying the retry notice.
    case K::BusinessChanged: return nlohmann::json::object({{"ApiError", std::string(kBusinessChangedMessage)}});
    // Kinds without data become a plain JSON string of their name. A new kind with data would also
    // land here and lose it unless it gets its own case.
    default: return std::string(command_error_name(error.kind()));
  }
}

std::string command_error_display_fmt(const CommandError& error) {
  using K = CommandError::Kind;
  switch (error.kind()) {
    case K::NotFound: return "Not found";
    case K::Unauthorized: return "Unauthorized";
    case K::Unknown: return "Unknown error";
    case K::Network: return "Network error";
    case K::Timeout: return "Timeout";
    case K::ParseError: return "Parse error";
    case K::Forbidden: return "Forbidden";
    case K::Conflict: return "Conflict";
    case K::ApiError: return error.text();
    case K::HttpStatus:
      // An empty text counts as a text: status 500 with "" displays as an empty string, while 500
      // without text displays "HTTP error 500".
      if (error.has_text()) return error.text();
      return fmt::format("HTTP error {}", error.status());
    case K::ForbiddenBecause: return "Forbidden";
    case K::BusinessChanged: return std::string(kBusinessChangedMessage);
  }
  return "Unknown error";
}

std::string command_error_debug_fmt(const CommandError& error) {
  using K = CommandError::Kind;
  // The name comes first and only three kinds append to it. BusinessChanged therefore stays a bare
  // name here, though the other two renderings show its message; the outbox's comparison with
  // stored errors relies on that.
  std::string out(command_error_name(error.kind()));
  switch (error.kind()) {
    case K::ApiError:
    case K::ForbiddenBecause:
      out += '(';
      json::append_debug_quoted(out, error.text());
      out += ')';
      break;
    case K::HttpStatus:
      out += fmt::format("({}, ", error.status());
      if (error.has_text()) {
        out += "Some(";
        json::append_debug_quoted(out, error.text());
        out += ')';
      } else {
        out += "None";
      }
      out += ')';
      break;
    default: break;
  }
  return out;
}

}  // namespace belmo::http
