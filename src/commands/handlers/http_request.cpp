// The generic authenticated requests. All four run the typed exchange of the
// API client (URL, query, headers, sending, reading, and for "delete" and
// "get_blob" one token refresh with one second attempt after a 401); the
// commands add the argument reading, the check that the front end's path
// stays under the API root, and, for "post", the work after a successful
// reply: the sync piggy-back and the electronic-invoice record. The replies
// of "get", "post" and "delete" are the backend's bodies passed on as they
// came, their members in the backend's order.
#include "commands/handlers/http_request.hpp"

#include "db/sale_rows.hpp"

#include "commands/dispatcher.hpp"
#include "config/api_base_url.hpp"
#include "config/store.hpp"
#include "db/pool.hpp"
#include "db/sales_database.hpp"
#include "http/api_path.hpp"
#include "http/db_failure.hpp"
#include "http/reply_reader.hpp"
#include "http/typed_requests.hpp"
#include "json/read.hpp"
#include "outbox/neighbours.hpp"
#include "records/sync_reply.hpp"
#include "scope/switch_lock.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <vector>

namespace belmo::commands {

namespace {

using http::CommandError;
using Relayed = nlohmann::ordered_json;

constexpr std::string_view kInvoiceResource = "invoices/standart-sale";

// "params": none when absent or null; otherwise an object whose every member
// is a string, any other shape being an argument error.
std::expected<std::optional<std::vector<http::QueryPair>>, ArgumentError> read_params(const Arguments& args) {
  auto object = TRY(args.optional_object("params"));
  if (!object.has_value()) return std::optional<std::vector<http::QueryPair>>{};
  auto map = json::deserialize_from_value<std::map<std::string, std::string>>(*object);
  if (!map) return std::unexpected(args.invalid("params", map.error().message));
  return std::optional<std::vector<http::QueryPair>>(std::vector<http::QueryPair>(map->begin(), map->end()));
}

// The front end's path, refused before anything is sent when it could leave
// the API root ("..", control characters).
std::expected<std::string, CommandError> api_path(std::string_view url) { return http::checked_api_path(url); }

Reply answer_relayed(std::expected<Relayed, CommandError>&& value) {
  if (!value) return reply_error(value.error());
  return reply_value(std::move(*value));
}

// The checked path and the query of "get" and "get_blob": "url" is read
// before "params", and nothing is sent when either is refused.
struct ReadTarget {
  std::string path;
  std::optional<std::vector<http::QueryPair>> params;
};
std::expected<ReadTarget, Reply> read_target(const Arguments& args) {
  auto url = args.text("url");
  if (!url) return std::unexpected(reply_argument_error(url.error()));
  auto params = read_params(args);
  if (!params) return std::unexpected(reply_argument_error(params.error()));
  auto path = api_path(*url);
  if (!path) return std::unexpected(reply_error(path.error()));
  return ReadTarget{std::move(*path), std::move(*params)};
}

Reply get_command(const Arguments& args) {
  auto target = read_target(args);
  if (!target) return target.error();
  // A plain read never refreshes: a refused token ends it with Unauthorized.
  return answer_relayed(http::api_get<Relayed>(config::api_base_url(), target->path, target->params, false,
                                                http::ReplySize::List));
}

Reply delete_command(const Arguments& args) {
  auto url = args.text("url");
  if (!url) return reply_argument_error(url.error());
  auto path = api_path(*url);
  if (!path) return reply_error(path.error());
  return answer_relayed(http::api_delete<Relayed>(config::api_base_url(), *path));
}

TextReply get_blob_command(const Arguments& args) {
  auto target = read_target(args);
  if (!target) return target.error();
  auto blob = http::api_get_blob(config::api_base_url(), target->path, target->params);
  if (!blob) return reply_error(blob.error());
  return ReplyText{http::blob_response_text(*blob)};
}

// The path without its leading and trailing slashes is exactly the
// electronic-invoice resource (a query string or another case does not count).
bool is_invoice_resource(std::string_view url) {
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url == kInvoiceResource;
}

// Lists `business` among the invoicing businesses (once). The business is
// the one the request was sent for, which need not be the open one any more.
void mark_invoicing(const std::optional<std::string>& business) {
  if (!business) return;
  config::update_config([&](config::Config& c) {
    if (std::ranges::find(c.invoicing_businesses, *business) != c.invoicing_businesses.end()) return false;
    c.invoicing_businesses.push_back(*business);
    return true;
  });
}

// The local record of an issued electronic invoice. `business` is the
// business open when the request was sent; its databases are written only
// while it is still the open one, checked and written under the read side of
// the business-switch lock so that no switch can come in between.
void record_invoice(const std::optional<std::string>& business, std::string_view data, const nlohmann::json& reply) {
  mark_invoicing(business);

  auto body = json::parse_json_value(data);
  if (!body || !body->is_object()) return;
  auto member = body->find("saleId");
  if (member == body->end() || !member->is_string()) return;
  const std::string sale_id = member->get<std::string>();
  const std::optional<std::string> invoice_id = electronic_invoice_id_in_reply(sale_id, reply);

  scope::with_switch_read_lock([&] {
    if (config::config_business_id() != business) {
      util::log::warn(
          "No se anota la factura de la venta {}: el negocio activo cambió durante la petición; se deja a la "
          "próxima sincronización",
          sale_id);
      return;
    }
    if (auto done = record_sale_invoice(sale_id, invoice_id); !done) {
      util::log::error("No se pudo anotar la factura de la venta {}: {}", sale_id,
                       http::command_error_debug_fmt(done.error()));
    }
  });
}

Reply post_command(const Arguments& args) {
  auto url = args.text("url");
  if (!url) return reply_argument_error(url.error());
  auto data = args.text("data");
  if (!data) return reply_argument_error(data.error());
  auto path = api_path(*url);
  if (!path) return reply_error(path.error());

  const std::optional<std::string> business = config::config_business_id();
  // A write never refreshes: a refused token ends it with Unauthorized.
  auto reply = http::api_post<Relayed>(config::api_base_url(), *path, *data, false);
  if (!reply) return reply_error(reply.error());

  if (reply->is_object()) {
    if (auto sync = reply->find("sync"); sync != reply->end()) {
      auto page = records::sync_response_from_value(nlohmann::json(*sync));
      if (!page) return reply_error(CommandError::parse_error());
      outbox::request_pull_after_piggyback(*page);
    }
  }

  if (is_invoice_resource(*url)) record_invoice(business, *data, nlohmann::json(*reply));
  return reply_value(std::move(*reply));
}

// One target of the invoice record: the statement on a connection of `pool`.
std::expected<void, CommandError> mark_sale_in(const std::expected<db::SharedPool, std::string>& pool,
                                               std::string_view label, const std::string& sale_id,
                                               const std::optional<std::string>& invoice_id) {
  const std::string lead = fmt::format("Anular venta ({}): ", label);
  if (!pool) return http::db_failure(lead, pool.error());
  auto connection = (*pool)->acquire();
  if (!connection) return http::db_failure(lead, connection.error(), http::DbText::Plain);
  auto done = db::sale_rows::mark_invoiced(connection->connection(), sale_id, invoice_id);
  if (!done) return http::db_failure(lead, done.error(), http::DbText::Plain);
  return {};
}

}  // namespace

std::optional<std::string> electronic_invoice_id_in_reply(std::string_view sale_id, const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto sync = reply.find("sync");
  if (sync == reply.end() || !sync->is_object()) return std::nullopt;
  auto events = sync->find("data");
  if (events == sync->end() || !events->is_array()) return std::nullopt;
  for (const nlohmann::json& event : *events) {
    if (!event.is_object()) continue;
    auto payload = event.find("data");
    if (payload == event.end() || !payload->is_object()) continue;
    auto id = payload->find("id");
    if (id == payload->end() || !id->is_string() || id->get_ref<const std::string&>() != sale_id) continue;
    auto invoice = payload->find("electronicInvoiceId");
    if (invoice == payload->end() || !invoice->is_string()) continue;
    return invoice->get<std::string>();
  }
  return std::nullopt;
}

std::expected<void, CommandError> record_sale_invoice(std::string_view sale_id,
                                                      const std::optional<std::string>& invoice_id) {
  // Both pools first; the two statements then run each on its own, with no
  // transaction around the pair.
  const auto main_pool = db::get_pool();
  const auto history_pool = db::get_named_pool(db::SALES_DB_FILE);
  const std::string id(sale_id);
  if (auto done = mark_sale_in(main_pool, "anotar la factura", id, invoice_id); !done) return done;
  return mark_sale_in(history_pool, "anotar la factura en el histórico", id, invoice_id);
}

void register_http_commands() {
  register_command("get", get_command);
  register_command("post", post_command);
  register_command("delete", delete_command);
  register_text_command("get_blob", get_blob_command);
}

}  // namespace belmo::commands
