#include "business/company_push.hpp"

#include "config/api_base_url.hpp"
#include "outbox/upload.hpp"
#include "http/typed_requests.hpp"
#include "outbox/direct.hpp"
#include "outbox/direct_outcome.hpp"
#include "outbox/neighbours.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"

#include <exception>
#include <utility>

namespace belmo::business {

void update_company_remote(std::optional<std::int64_t> row_id, const records::CompanyConfig& record) {
  std::string body;
  try {
    body = records::company_config_to_json_bytes(record);
  } catch (const std::exception&) {
    return;  // nothing can be sent; the row, if any, stays for the drain
  }
  std::optional<outbox::DirectAttempt> ticket = outbox::decide_direct_update(
      row_id, records::kinds::company, records::entity_kind(records::SyncModule::Company)->single_id, "update", body);
  if (!ticket) return;

  auto path = outbox::company_update_path(record.id);
  if (!path) {
    outbox::resolve_direct_attempt(std::move(*ticket), path.error());
    return;
  }
  // A reply without "result" does not read: ParseError, retried later.
  auto reply = http::api_put<records::ReponseUpdateCompanyServer>(config::api_base_url(), *path, body);
  if (!reply) {
    outbox::resolve_direct_attempt(std::move(*ticket), reply.error());
    return;
  }
  // The company payload carries no edit marker: nothing to rebase on.
  outbox::finish_direct_upload(std::move(*ticket), std::nullopt);
  if (reply->sync) outbox::request_pull_after_piggyback(*reply->sync);
}

}  // namespace belmo::business
