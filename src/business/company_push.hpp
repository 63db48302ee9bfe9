// The company push: right after "update_company" stored and queued a change,
// this uploads it once (PUT "company/{id}") through the outbox's direct
// attempt. The outbox decides whether the attempt may go ahead and settles
// the row by the outcome; what the push cannot upload stays for the drain.
// The reply's record is never stored: the settings keep what the user
// entered. A sync part riding on the reply asks for a pull when it carries
// events.
//
// Blocking; runs as a background task launched for the business open when
// the change was made (`spawn_background_task`), holding the read side of the
// switch lock. Reports nothing: every outcome is stored on the row.
#pragma once

#include "http/command_error.hpp"
#include "records/company_config.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace belmo::business {

// The direct upload of one company change queued as row `row_id` (none when
// queuing failed: the change is queued now and left to the drain).
void update_company_remote(std::optional<std::int64_t> row_id, const records::CompanyConfig& record);

}  // namespace belmo::business
