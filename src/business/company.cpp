/*
 * Keeps the company record in the settings and moves it between there and the backend. A download
 * is fetched, merged with the stored record and then saved. An edit is saved first, then queued as
 * an outbox row, and lastly handed with that row's number to a background upload. A read answers
 * from the settings at once and leaves a sync pass running behind it, whose pull is a hook shared
 * under one mutex.
 */
#include "business/company.hpp"

#include "business/company_push.hpp"
#include "config/api_base_url.hpp"
#include "config/business_settings.hpp"
#include "config/store.hpp"
#include "http/typed_requests.hpp"
#include "outbox/queue.hpp"
#include "records/entity_kind.hpp"
#include "scope/background_task.hpp"
#include "scope/scoped_passes.hpp"
#include "util/log.hpp"
#include "util/try.hpp"
#include "records/sync_enums.hpp"

#include <exception>
#include <mutex>
#include <utility>

namespace belmo::business {

namespace {

// The one queue row every company change uses.
constexpr std::string_view kEntity = records::kinds::company;
// The direct upload in company_push.cpp looks up the same kind and id, so its attempt and the row
// queued here name the same entity.
const std::string_view kEntityId = records::entity_kind(records::SyncModule::Company)->single_id;

std::mutex& pull_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Touch the returned reference only with `pull_mutex` held.
hooks::CompanyPull& pull_hook() {
  static hooks::CompanyPull pull;
  return pull;
}

// Gives a copy so the lock is released before the pass starts; holding it through a pass would
// block `set_company_pull` until the requests ended.
hooks::CompanyPull copy_pull() {
  std::lock_guard lock(pull_mutex());
  return pull_hook();
}

}  // namespace

records::CompanyConfig company_from_settings() {
  const config::Config c = config::config_snapshot();
  records::CompanyConfig record;
  record.last_sync = c.last_sync;
  record.name = c.enterprise_name;
  record.address = c.enterprise_address;
  record.phone = c.enterprise_phone;
  record.nit = c.enterprise_nit;
  record.printer_name = c.printer_name;
  record.kitchen_printer_name = c.kitchen_printer_name;
  record.pin = c.pin;
  record.order_product = c.order_product;
  record.ticket = c.ticket;
  return record;
}

records::CompanyConfig save_company_to_settings(std::string_view id, const records::CompanyConfig& record) {
  config::ConfigUpdate update;
  update.last_sync = record.last_sync;
  update.enterprise_name = record.name;
  update.enterprise_address = record.address;
  update.enterprise_phone = record.phone;
  update.enterprise_nit = record.nit;
  update.printer_name = record.printer_name;
  update.kitchen_printer_name = record.kitchen_printer_name;
  update.pin = record.pin;
  update.order_product = record.order_product;
  update.ticket = record.ticket;
  config::apply_settings_update(update);

  // The id goes on the returned copy only: the update above carries none, so a later
  // `company_from_settings` gives a record without it.
  records::CompanyConfig saved = record;
  saved.id = std::string(id);
  return saved;
}

records::CompanyConfig merge_server_company(const records::CompanyConfig& server,
                                            const records::CompanyConfig& stored) {
  // Presence decides, not content: a server "" replaces a stored "Shop", while a null from the
  // server keeps "Shop". The result always holds a text, so the save that follows writes all four
  // fields.
  const auto owned = [](const std::optional<std::string>& remote, const std::optional<std::string>& local) {
    return std::optional<std::string>(remote ? *remote : local.value_or(std::string()));
  };
  // Starting from the stored record means a field not assigned below stays local by default.
  records::CompanyConfig merged = stored;
  merged.id = server.id;
  merged.name = owned(server.name, stored.name);
  merged.address = owned(server.address, stored.address);
  merged.phone = owned(server.phone, stored.phone);
  merged.nit = owned(server.nit, stored.nit);
  return merged;
}

std::expected<records::CompanyConfig, http::CommandError> fetch_company() {
  return http::api_get<records::CompanyConfig>(config::api_base_url(), records::path_of(records::SyncModule::Company), std::nullopt, true);
}

std::expected<void, http::CommandError> sync_company() {
  auto fetched = TRY(fetch_company());
  // The settings are read after the request has ended, so a printer name or PIN changed while it
  // ran is the one the merge keeps.
  const records::CompanyConfig merged = merge_server_company(fetched, company_from_settings());
  (void)save_company_to_settings(fetched.id.value_or("default"), merged);
  return {};
}

records::CompanyConfig get_company() {
  records::CompanyConfig record = company_from_settings();
  scope::spawn_background_task([] { (void)company_controller_sync(); });
  return record;
}

records::CompanyConfig update_company(std::string_view id, const records::CompanyConfig& data) {
  // The settings first, the server later: a failed or pending upload never
  // undoes what the user stored.
  records::CompanyConfig record = save_company_to_settings(id, data);

  // Stays empty when serializing or queuing fails; the upload is launched all the same and
  // receives the empty value.
  std::optional<std::int64_t> row_id;
  std::optional<std::string> payload;
  try {
    payload = records::company_config_to_json_bytes(record);
  } catch (const std::exception& e) {
    util::log::error("No se pudo serializar la empresa: {}", e.what());
  }
  if (payload) {
    auto queued = outbox::enqueue({kEntity, kEntityId, "update", *payload}, outbox::QueueDatabase::Open);
    if (queued) {
      row_id = *queued;
    } else {
      util::log::error("No se pudo encolar la empresa: {:?}", queued.error());
    }
  }

  // Captured by value, because the task can outlive this call and its locals.
  scope::spawn_background_task([row_id, record] { update_company_remote(row_id, record); });
  return record;
}

std::optional<std::string> company_controller_sync() {
  // Unset, the pass runs with no pull: it only checks the session.
  const scope::PassResult done = scope::run_sync_pass_locked(copy_pull());
  if (!done) return http::command_error_display_fmt(done.error());
  return std::nullopt;
}

namespace hooks {

void set_company_pull(CompanyPull pull) {
  std::lock_guard lock(pull_mutex());
  pull_hook() = std::move(pull);
}

namespace testing {
void reset_hooks() { set_company_pull({}); }
}  // namespace testing

}  // namespace hooks
}  // namespace belmo::business
