// Resource paths under the backend API base URL ("…/api/"). Every
// identifier placed into a path goes through `path_segment`, so it stays one
// segment whatever it holds ("/", "?", "#", spaces); an identifier that is
// empty, "." or ".." is refused, since URL handling (libcurl's among it)
// removes dot segments and an empty one names the whole collection. A whole path that
// comes from the front end (the generic "get", "post", "delete" and
// "get_blob" commands) goes through `checked_api_path`, which refuses what
// could leave "/api/": "." and ".." segments (also percent-encoded, split
// by a backslash, or followed by ";" parameters such as "..;x", which
// servers that drop a segment's parameters read as ".."), control characters, and separators that a server
// decoding the path once or twice would see ("%2F", "%5C", "%252F", a
// "%252e%252e" segment).
//
// Pure functions; any thread.
#pragma once

#include "http/command_error.hpp"

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

namespace belmo::http {

inline constexpr std::string_view kInvalidApiPathMessage = "Ruta de la API no válida";
inline constexpr std::string_view kEncodedSeparatorPathMessage =
    "Ruta de la API no válida: contiene un separador codificado; no se envió al servidor";

inline constexpr std::string_view kUnsendableIdPrefix = "Identificador no válido para la ruta de la API: ";

// `id` percent-encoded as exactly one segment; ApiError("Identificador no
// válido para la ruta de la API: …; no se envió al servidor", the id in its
// debug form) for "", "." and "..", which can never be sent as one, and for
// an id with a "." or ".." piece between slashes or backslashes (also once
// or twice percent-encoded), which a server that decodes the path would
// read as a step out of it. The
// request was never made: whoever reports this failure reports it as unsent,
// not as an answer of the backend.
std::expected<std::string, CommandError> path_segment(std::string_view id);

// One piece of a resource path: the till's own text ("sales",
// "invoices/electronic/by-sale"), taken as it is, or an identifier, which
// goes through path_segment.
struct PathPart {
  PathPart(const char* literal) : text(literal) {}
  PathPart(std::string_view literal) : text(literal) {}
  PathPart(const std::string& literal) : text(literal) {}
  static PathPart id(std::string_view value) {
    PathPart part(value);
    part.is_id = true;
    return part;
  }
  std::string_view text;
  bool is_id = false;
};

// The pieces joined with "/": `api_path({"business", PathPart::id(id),
// "audit-log"})` is "business/<id encoded>/audit-log". The first refusal of
// path_segment when an identifier cannot be sent. Every path that holds an
// identifier is built here.
std::expected<std::string, CommandError> api_path(std::initializer_list<PathPart> parts);

// Whether the error is path_segment's refusal of an id (nothing was sent).
bool is_unsendable_id_error(const CommandError& error);

// The path unchanged when it stays under the base URL's path; otherwise
// ApiError("Ruta de la API no válida"), or ApiError with
// kEncodedSeparatorPathMessage for an encoded separator. Either way nothing
// is sent. A query after "?" is not checked.
std::expected<std::string, CommandError> checked_api_path(std::string_view path);

}  // namespace belmo::http
