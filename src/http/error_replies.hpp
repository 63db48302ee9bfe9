// Reading refused replies: the backend's error body (a JSON object whose
// string members "code", "message", "reason" and "error" name the problem)
// turned into a CommandError, and the list of missing products or
// ingredients read out of an error text. A body that is empty, not JSON or
// not an object simply names nothing. Codes compare exactly, byte for byte.
//
// Pure functions that never fail; any thread.
#pragma once

#include "http/command_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::http {

inline constexpr std::string_view kUnexpectedErrorMessage = "Ocurrió un error inesperado. Intenta nuevamente.";

// The "code" member (it may be empty).
std::optional<std::string> error_code(std::string_view body);
// "message", else "error".
std::optional<std::string> error_message(std::string_view body);

// "VOID_TOO_OLD", "VOID_IN_PROGRESS", "INVALID_RESTORE_STOCK", "CREDIT_NOTE…".
bool is_void_code(std::string_view code);

// "CODE: message" for the void codes only.
std::optional<std::string> coded_void_error(std::string_view body);
// The same, also for "ORDER_ALREADY_CHARGED".
std::optional<std::string> coded_error(std::string_view body);

// 409: HttpStatus(409, coded text) for the void codes, "ORDER_FINISHED",
// "PRODUCT_DELETED" and "ORDER_ALREADY_CHARGED"; Conflict otherwise.
CommandError conflict_error(std::string_view body);

// 403: HttpStatus(403, coded text), ForbiddenBecause(text) when the business
// is missing ("business_id_required", "determinar el negocio"), or Forbidden.
CommandError forbidden_error(std::string_view body);

// The refused replies of the JSON calls: Network or ApiError(text).
CommandError credit_note_error(std::uint16_t status, std::string_view body);

struct MissingReference {
  std::string kind;  // "product" or "ingredient"
  std::string id;

  friend bool operator==(const MissingReference&, const MissingReference&) = default;
};

// "Producto no encontrado: a, b" / "Insumo(s) no encontrado(s): x": the
// references in text order; anything else gives none.
std::vector<MissingReference> parse_missing_ids(std::string_view text);

}  // namespace belmo::http
