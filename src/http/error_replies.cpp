/*
 * Each reader parses the refused body once and passes the optional value to small helpers, so a
 * body that did not parse and a member that is missing both come out as an empty optional. The
 * builders of a CommandError then test codes and members in a fixed order, and that order decides
 * which error wins when a body carries several of them. Texts are copied out of the parsed value,
 * so a result outlives the body.
 */
#include "http/error_replies.hpp"

#include "http/reply_limits.hpp"
#include "json/bounded.hpp"
#include "json/dump.hpp"
#include "json/read.hpp"
#include "records/entity_kind.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace belmo::http {
namespace {

constexpr std::string_view kBusinessMarkers[] = {"business_id_required", "determinar el negocio"};

// A refusal's body is a reply's, read within the value limit of its size
// (that of a write at the least): the readers have refused one past its
// reply's already (reply_reader.hpp), and a copy read again here is held to
// as much.
std::optional<nlohmann::json> parse_body(std::string_view body) {
  // A 100-byte body gets the write limit, 4 MiB, doubled to 8 MiB of values; a 10 MiB body gets 20
  // MiB.
  json::ValueBudget budget(value_limit(std::max(body.size(), kWriteReplyLimit)));
  auto value = json::parse_json_value(body, budget);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// A member of another type counts as missing: {"code": 7} gives nothing, while {"code": ""} gives
// an empty text.
std::optional<std::string> string_member(const std::optional<nlohmann::json>& body, const char* key) {
  if (!body || !body->is_object()) return std::nullopt;
  auto it = body->find(key);
  if (it == body->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An empty "message" still wins; "error" is read only when "message" is absent or not a string.
std::optional<std::string> message_or_error(const std::optional<nlohmann::json>& body) {
  if (auto m = string_member(body, "message")) return m;
  return string_member(body, "error");
}

// Without a message the separator stays, so the text reads "VOID_TOO_OLD: " with its trailing
// blank.
std::string coded_text(std::string_view code, const std::optional<std::string>& message) {
  std::string text(code);
  text += ": ";
  if (message) text += *message;
  return text;
}

// Looks for the markers anywhere in the text, case-sensitively, so a longer sentence around one
// still matches.
bool names_missing_business(std::string_view text) {
  for (auto marker : kBusinessMarkers) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::string> coded_void_of(const std::optional<nlohmann::json>& body) {
  const auto code = string_member(body, "code");
  if (!code || !is_void_code(*code)) return std::nullopt;
  return coded_text(*code, message_or_error(body));
}

std::optional<std::string> coded_of(const std::optional<nlohmann::json>& body) {
  if (auto text = coded_void_of(body)) return text;
  const auto code = string_member(body, "code");
  if (code && *code == "ORDER_ALREADY_CHARGED") return coded_text(*code, message_or_error(body));
  return std::nullopt;
}

}  // namespace

// The last test takes a whole family by its prefix: a new code such as "CREDIT_NOTE_X" counts
// without a change here.
bool is_void_code(std::string_view code) {
  return code == "VOID_TOO_OLD" || code == "VOID_IN_PROGRESS" || code == "INVALID_RESTORE_STOCK" ||
         code.starts_with("CREDIT_NOTE");
}

std::optional<std::string> error_code(std::string_view body) { return string_member(parse_body(body), "code"); }

std::optional<std::string> error_message(std::string_view body) { return message_or_error(parse_body(body)); }

std::optional<std::string> coded_void_error(std::string_view body) { return coded_void_of(parse_body(body)); }

std::optional<std::string> coded_error(std::string_view body) { return coded_of(parse_body(body)); }

CommandError conflict_error(std::string_view body) {
  const auto parsed = parse_body(body);
  const auto code = string_member(parsed, "code");
  if (!code) return CommandError::conflict();
  // "ORDER_ALREADY_CHARGED" is a refusal, not the record found already
  // there: read as a bare Conflict, a sale create would count as uploaded.
  if (*code == "ORDER_FINISHED" || *code == "PRODUCT_DELETED" || *code == "ORDER_ALREADY_CHARGED" ||
      is_void_code(*code)) {
    return CommandError::http_status(409, coded_text(*code, message_or_error(parsed)));
  }
  return CommandError::conflict();
}

CommandError forbidden_error(std::string_view body) {
  const auto parsed = parse_body(body);
  if (!parsed) return CommandError::forbidden();
  const auto message = string_member(parsed, "message");
  auto reason = string_member(parsed, "reason");
  if (!reason) reason = string_member(parsed, "error");
  const auto code = string_member(parsed, "code");
  // Void codes go first so that a message about the business cannot hide them. Only "message" is
  // used for the text here: a body with the code and just an "error" gives "CODE: " with nothing
  // after it.
  if (code && is_void_code(*code)) return CommandError::http_status(403, coded_text(*code, message));
  if (message && names_missing_business(*message)) return CommandError::forbidden_because(*message);
  // The marker may stand in the reason alone; the error then still carries the message when there
  // is one.
  if (reason && names_missing_business(*reason)) return CommandError::forbidden_because(message ? *message : *reason);
  // A reason that names no missing business ends here, so another code counts only without one:
  // {"code":"X","error":"no"} gives Forbidden, {"code":"X","message":"no"} gives HttpStatus(403,
  // "X: no").
  if (reason) return CommandError::forbidden();
  if (code && !util::trim_white_space(*code).empty()) return CommandError::http_status(403, coded_text(*code, message));
  return CommandError::forbidden();
}

CommandError credit_note_error(std::uint16_t status, std::string_view body) {
  const auto parsed = parse_body(body);
  const auto code = string_member(parsed, "code");
  const auto message = string_member(parsed, "message");
  // This comes before the credit note members are looked at, so a 503 without a void code is
  // Network even when it carries them.
  if (status == 503 && !coded_void_of(parsed)) return CommandError::network();
  // Either member is enough, whatever its type. Only the four listed members are passed on, as
  // JSON after the code: {"code":"X","creditNoteStatus":"failed","id":7} becomes X:
  // {"code":"X","creditNoteStatus":"failed"}.
  if (parsed && parsed->is_object() && (parsed->contains("creditNoteStatus") || parsed->contains("creditNoteError"))) {
    nlohmann::json kept = nlohmann::json::object();  // sorted keys
    for (const char* key : {"code", "message", "creditNoteStatus", "creditNoteError"}) {
      if (auto it = parsed->find(key); it != parsed->end()) kept[key] = *it;
    }
    std::string text = json::dump_compact(kept);
    return CommandError::api_error(code ? *code + ": " + text : text);
  }
  // Void codes and "ORDER_ALREADY_CHARGED" may take their text from "error"; the two codes below
  // use "message" alone.
  if (auto text = coded_of(parsed)) return CommandError::api_error(std::move(*text));
  if (code && (*code == "ORDER_FINISHED" || *code == "PRODUCT_DELETED")) {
    return CommandError::api_error(coded_text(*code, message));
  }
  return CommandError::api_error(message ? *message : std::string(kUnexpectedErrorMessage));
}

std::vector<MissingReference> parse_missing_ids(std::string_view text) {
  constexpr std::string_view kProduct = "Producto no encontrado:";
  constexpr std::string_view kIngredient = "Insumo(s) no encontrado(s):";
  // `rest` is a view into this string, which must therefore live until the loop is done.
  const std::string trimmed = util::trim_white_space(text);
  std::string_view rest(trimmed);
  std::string kind;
  if (rest.starts_with(kProduct)) {
    kind = records::kinds::product;
    rest.remove_prefix(kProduct.size());
  } else if (rest.starts_with(kIngredient)) {
    kind = records::kinds::ingredient;
    rest.remove_prefix(kIngredient.size());
  } else {
    return {};
  }
  std::vector<MissingReference> out;
  while (true) {
    const auto comma = rest.find(',');
    // Without a comma the count is npos and substr takes all that is left. Empty items are dropped
    // and repeated ones kept: "a,, b, a" gives a, b, a.
    std::string item = util::trim_white_space(rest.substr(0, comma));
    if (!item.empty()) out.push_back({kind, std::move(item)});
    // Must come before remove_prefix: npos + 1 wraps to 0, and the loop would read the last item
    // for ever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace belmo::http
