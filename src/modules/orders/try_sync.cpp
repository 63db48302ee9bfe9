#include "modules/orders/try_sync.hpp"

#include "http/error_replies.hpp"
#include "http/reply_reader.hpp"
#include "modules/entity_push/frames.hpp"
#include "records/sync_enums.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

#include <cassert>
#include <string>
#include <utility>

namespace belmo::orders::try_sync {

namespace {

using http::CommandError;

// An order keeps its local id: the server's copy in the create reply is
// printed and dropped.
const entity_push::EntityDescriptor kOrder = entity_push::descriptor_of(records::SyncModule::Order, {}, true);

// Where a charge's finish goes: "orders/sync/finish/{id}".
const std::string kFinishPath = std::string(kOrder.path) + "/sync/finish";

// "ORDER_ALREADY_CHARGED: message" when a 409 body says the order was
// charged (at another till).
std::optional<std::string> charged_refusal(std::string_view body) {
  const auto code = http::error_code(body);
  if (!code || (*code != "ORDER_ALREADY_CHARGED" && *code != "ALREADY_CHARGED")) return std::nullopt;
  return fmt::format("{}: {}", *code, http::error_message(body).value_or(""));
}

// The PUT of the finish payload, byte for byte, read like every typed reply
// except for one answer: the common reading makes a 409 that says the order
// was charged a bare Conflict, which for a finish would count as uploaded.
// The finish keeps it as HttpStatus 409 with its coded text, so the row goes
// dead (with its status in the error log) instead of vanishing.
std::expected<records::ReponseDeleteServer, CommandError> put_finish(const std::string& path,
                                                                   std::string_view payload) {
  const std::string base = config::api_base_url();
  const http::detail::PreparedRequest request{http::Method::Put, http::detail::request_url(base, path, nullptr),
                                              std::string(payload)};
  std::optional<records::ReponseDeleteServer> out;
  TRY(http::detail::exchange_with_refresh(
      base, request, true, [&out](http::HttpReply reply) -> std::expected<void, CommandError> {
        const bool conflict = reply.status == 409;
        const std::string body = conflict ? http::reply_body_text(reply) : std::string();
        auto value = http::read_response<records::ReponseDeleteServer>(std::move(reply));
        if (!value) {
          if (conflict && value.error().is(CommandError::Kind::Conflict)) {
            if (auto coded = charged_refusal(body)) return std::unexpected(CommandError::http_status(409, *coded));
          }
          return std::unexpected(std::move(value.error()));
        }
        out = std::move(*value);
        return {};
      }));
  // The exchange succeeds only through the reader, which fills `out`.
  assert(out.has_value());
  return std::move(*out);
}

}  // namespace

void create(records::Order order) { entity_push::run_create<records::ReponseCreateOrderServer>(kOrder, order); }

void update(std::optional<std::int64_t> row_id, records::Order order) {
  entity_push::run_update(kOrder, row_id, order.id, records::order_to_json(order));
}

void delete_(std::optional<std::int64_t> row_id, std::string id) { entity_push::run_delete(kOrder, row_id, id); }

// Unlike an update, the finish sends the payload it was given (the same
// text as its row's), and its row carries no sent mark.
void finish(std::optional<std::int64_t> row_id, std::string id, std::string payload) {
  entity_push::run_direct_write(kOrder, row_id, id, "finish", payload, kFinishPath,
                                [&payload](const std::string& path) { return put_finish(path, payload); });
}

}  // namespace belmo::orders::try_sync
