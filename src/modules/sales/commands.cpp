#include "modules/sales/commands.hpp"

#include "config/api_base_url.hpp"
#include "config/business_settings.hpp"
#include "db/sale_rows.hpp"
#include "db/pool.hpp"
#include "db/sales_database.hpp"
#include "http/api_path.hpp"
#include "http/typed_requests.hpp"
#include "modules/factories.hpp"
#include "modules/sales/credit_note.hpp"
#include "modules/sales/push.hpp"
#include "modules/sales/repository.hpp"
#include "modules/sales/void_guards.hpp"
#include "modules/sales/void_sale.hpp"
#include "records/entity_kind.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/queue.hpp"
#include "outbox/rows.hpp"
#include "outbox/sale_bookkeeping.hpp"
#include "runtime/drain_signal.hpp"
#include "scope/background_task.hpp"
#include "util/clock.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

namespace belmo::sales {

namespace {

using Json = nlohmann::json;
using http::CommandError;

// Whether a file holds an invoiced sale (or, with `invoice_table`, a stored
// electronic invoice); none when it cannot be read.
std::optional<bool> invoiced_on(const db::SharedPool& pool, bool invoice_table) {
  auto connection = pool->acquire();
  if (!connection) return std::nullopt;
  auto sales = db::sale_rows::any_invoiced(**connection);
  if (!sales) return std::nullopt;
  if (*sales || !invoice_table) return *sales;
  auto invoices = (*connection)->query_one("SELECT EXISTS (SELECT 1 FROM electronic_invoices)",
                                           [](const db::Row& r) { return r.get<std::int64_t>(0); });
  if (!invoices) return std::nullopt;
  return *invoices != 0;
}

enum class InvoiceAnswer { Invoice, NoInvoice, Unreachable, Failed };

InvoiceAnswer ask_for_invoice(const std::string& sale_id) {
  if (server_recently_unreachable()) return InvoiceAnswer::Unreachable;
  // An id that cannot be a path segment is never asked about: the answer
  // stays unknown, as after a refused request.
  const auto built = http::api_path({"invoices/electronic/by-sale", http::PathPart::id(sale_id)});
  if (!built) return InvoiceAnswer::Failed;
  const std::string path = *built;
  TimedReply reply = timed_sales_request(
      [path]() { return http::api_get<Json>(config::api_base_url(), path, std::nullopt, true); });
  if (!reply) return InvoiceAnswer::Unreachable;
  if (*reply) {
    const Json& value = **reply;
    const Json* result = &value;
    if (value.is_object()) {
      if (auto it = value.find("result"); it != value.end()) result = &*it;
    }
    return result->is_null() ? InvoiceAnswer::NoInvoice : InvoiceAnswer::Invoice;
  }
  const CommandError& error = reply->error();
  if (error.is(CommandError::Kind::NotFound) || (error.is(CommandError::Kind::HttpStatus) && error.status() == 404)) {
    return InvoiceAnswer::NoInvoice;
  }
  if (error.is(CommandError::Kind::Network) || error.is(CommandError::Kind::Timeout)) return InvoiceAnswer::Unreachable;
  return InvoiceAnswer::Failed;
}

// Whether the business invoices electronically; an unreadable answer counts
// as yes (the cautious side).
bool business_invoices(const VoidPools& pools) {
  if (config::is_invoicing_business()) return true;
  const auto main = invoiced_on(pools.main, true);
  const auto history = invoiced_on(pools.history, false);
  return !main || !history || *main || *history;
}

std::expected<records::DeleteSaleResponse, std::string> void_locally(const DeleteSaleArgs& args, bool keep_stock,
                                                                     const std::optional<std::string>& created_at,
                                                                     const VoidPools& pools) {
  const StockAction action = keep_stock ? StockAction::Keep : StockAction::Leave;
  const bool restore = !keep_stock;
  const std::optional<std::string_view> hint =
      created_at ? std::optional<std::string_view>(*created_at) : std::nullopt;
  auto [outcome, row_id] = outbox::track_command_changes(
      [&] { return void_sale_locally(args.sale_id, action, restore, hint, pools); });
  if (row_id) runtime::signal_drain();
  if (!outcome) return std::unexpected(void_error_text(outcome.error()));
  if (*outcome != kOutcomeAlreadyVoided) {
    scope::spawn_background_task([row_id = row_id, sale_id = args.sale_id, restore] {
      try_sync::remove(row_id, sale_id, restore);
    });
  }
  return records::DeleteSaleResponse{*outcome, std::nullopt};
}

// The push of a sale just stored (`stamped`: with its first-send stamp
// committed in the sale's own transaction); a push that cannot be launched
// leaves the row to the drain, woken here.
// `text`: the sale's upload text as its queue row holds it, when the
// recording gave it as the answer's text (see SaleRepository::create): the
// push sends a copy of it instead of writing it again.
void launch_own_push(const records::Sale& stored, bool stamped, const std::optional<std::string>& text) {
  try {
    std::optional<std::string> body;
    if (stamped && text) body = *text;
    scope::spawn_background_task([copy = stored, stamped, body = std::move(body)]() mutable {
      if (stamped) {
        try_sync::create_stamped(std::move(copy), std::move(body));
      } else {
        try_sync::create(std::move(copy));
      }
    });
  } catch (...) {
    runtime::wake_drain();
    throw;
  }
}

}  // namespace

std::expected<CreatedSale, CommandError> create_sale_command(const records::SaleCreate& sale) {
  auto repository = TRY(modules::build_sale_controller());
  // Decided once, before the sale is stored: with a session the sale's own
  // push takes its row and wakes the drain only if it leaves the row queued;
  // without one the recording wakes the drain, which takes the row once a
  // session begins.
  const bool push = scope::create_upload_can_start();
  std::optional<std::string> text;
  bool stamped = false;
  auto stored =
      TRY(repository->create(sale, true, push ? DrainWake::ByOwnPush : DrainWake::AtCommit, &text, &stamped));
  // The copy the upload takes is made only when an upload starts: without a
  // session it would be thrown away unused (a big sale's copy is not cheap).
  if (push) launch_own_push(stored, stamped, text);
  return CreatedSale{std::move(stored), std::move(text)};
}

std::expected<std::vector<records::Sale>, CommandError> get_sales_command() {
  auto repository = TRY(modules::build_sale_controller());
  auto sales = TRY(repository->get_all(util::now()));
  outbox::start_pull_job();
  refresh_credit_note_status(repository->pool(), sales);
  return sales;
}

std::expected<records::DeleteSaleResponse, std::string> delete_sale_command(const DeleteSaleArgs& args) {
  auto main_pool = db::get_pool();
  if (!main_pool) return std::unexpected(void_error_text(CommandError::unknown()));
  auto history_pool = db::get_sales_pool();
  if (!history_pool) return std::unexpected(void_error_text(CommandError::unknown()));
  const VoidPools pools{*main_pool, *history_pool};

  auto hot = outbox::find_sale_for_void(pools.main, args.sale_id);
  if (!hot) {
    void_step_failure("buscar en la tabla caliente", hot.error());
    return std::unexpected(void_error_text(CommandError::unknown()));
  }
  std::optional<outbox::SaleForVoid> row = std::move(*hot);
  if (!row) {
    auto archived = outbox::find_sale_for_void(pools.history, args.sale_id);
    if (!archived) {
      void_step_failure("buscar en el histórico", archived.error());
      return std::unexpected(void_error_text(CommandError::unknown()));
    }
    row = std::move(*archived);
  }
  if (row && (row->status == 0 || row->status == 2)) {
    return records::DeleteSaleResponse{std::string(kOutcomeAlreadyVoided), std::nullopt};
  }

  const util::Instant now = util::now();
  const std::optional<std::string> created_at = row && row->created_at ? row->created_at : args.created_at;
  bool keep_stock = args.restore_stock == std::optional<bool>(false);
  if (created_at) {
    if (auto age = check_void_age(*created_at, now); !age) return std::unexpected(void_error_text(age.error()));
    // A sale of today's business day always gives its stock back.
    const std::optional<std::int64_t> days = sale_age_days(*created_at, now);
    keep_stock = keep_stock && days && *days >= 1;
  }

  bool online = args.invoiced == std::optional<bool>(true) ||
                (row && row->invoiced());
  if (!online) {
    InvoiceAnswer answer = ask_for_invoice(args.sale_id);
    if (answer == InvoiceAnswer::Invoice) {
      config::mark_invoicing_business();
      online = true;
    } else if (answer != InvoiceAnswer::NoInvoice) {
      if (row) {
        // A create still queued: the backend has never seen the sale.
        if (auto lease = pools.main->acquire()) {
          const auto pending = outbox::has_live_row_of(lease->connection(), records::kinds::sale, args.sale_id, "create");
          if (pending && *pending) answer = InvoiceAnswer::NoInvoice;
        }
      }
      if (answer != InvoiceAnswer::NoInvoice && business_invoices(pools)) {
        if (answer == InvoiceAnswer::Unreachable) {
          return std::unexpected(
              void_error_text(CommandError::api_error(std::string(kInvoiceUnknownOfflineText))));
        }
        online = true;  // failed in an invoicing business
      }
    }
  }

  if (online) {
    const std::optional<std::string_view> hint =
        created_at ? std::optional<std::string_view>(*created_at) : std::nullopt;
    auto voided = void_sale_online(args.sale_id, keep_stock, hint, pools);
    if (!voided) return std::unexpected(void_error_text(voided.error()));
    return std::move(*voided);
  }
  return void_locally(args, keep_stock, created_at, pools);
}

}  // namespace belmo::sales
