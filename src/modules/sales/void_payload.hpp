// The void of a sale as the backend receives it: the payload of its outbox
// row (entity "sale", op "delete") and the DELETE "sales/{id}" query and body
// built from it. Pure text transformations; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace belmo::sales {

// {"id":…,"restoreStock":…,"voidedAt":…} written compact; the last two only
// when given.
std::string sale_void_payload(std::string_view sale_id, std::optional<bool> restore_stock,
                              std::optional<std::string_view> voided_at);

// The payload's "voidedAt" as stored, when it is a string that is not blank.
std::optional<std::string> payload_voided_at(std::string_view payload);

// "" or "?restoreStock=…&voidedAt=…" (the time percent-encoded).
std::string sale_void_query(std::optional<bool> restore_stock, std::optional<std::string_view> voided_at);

// {"restoreStock":…,"voidedAt":…} only when a restore-stock decision is given.
std::optional<std::string> sale_void_body(std::optional<bool> restore_stock, std::optional<std::string_view> voided_at);

struct VoidRequestText {
  std::string query;
  std::optional<std::string> body;
};

// The query and body of a stored payload; anything unreadable is left out.
VoidRequestText sale_void_request_from_payload(std::string_view payload);

}  // namespace belmo::sales
