// The generic authenticated requests "get", "post", "delete" and "get_blob":
// the front end names a path under the backend API base URL and gets back
// what the backend answered, sent with the session's credentials. "post"
// also hands a write reply's "sync" part to the sync runner and, on the
// electronic-invoice resource, records the issued invoice locally.
//
// `register_http_commands` is called once by the set-up step, before the
// first dispatch. The other two functions are blocking and may be called
// from any task thread (never the window's event-loop thread).
#pragma once

#include "http/command_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::commands {

void register_http_commands();

// The invoice identifier that a write reply carries for `sale_id`: under
// "sync" → "data", the "electronicInvoiceId" (a string) of the first event
// whose "data" holds that sale's "id" (a string) and a string
// "electronicInvoiceId". None when any member is missing or of another kind.
std::optional<std::string> electronic_invoice_id_in_reply(std::string_view sale_id, const nlohmann::json& reply);

// Marks the sale as invoiced in the open business's database.sqlite, then in
// its sales.sqlite: `invoiced_hint` 1, and the invoice identifier stored when
// one is given (else the stored one stays). A missing sale changes nothing.
// A failure prints one red line, leaves the remaining database untouched
// and gives Unknown.
std::expected<void, http::CommandError> record_sale_invoice(std::string_view sale_id,
                                                            const std::optional<std::string>& invoice_id);

}  // namespace belmo::commands
