// The business switch of the data folder: makes another business the open one
// on this machine (settings, business-specific settings, pools, the
// connections the application state holds, the sales history schema), after
// one guard: a switch the backend has not confirmed is refused when the open
// business has data (a database.sqlite larger than 64 KiB) and the target has
// no database.sqlite yet.
//
// Called by the business and company commands from a task thread, under the
// business-switch lock taken for writing, so nothing that works under the
// lock's read side runs while the folder changes. Takes no lock of its own
// across a wait: the settings, pool and hook locks are each taken briefly
// inside the calls, one after the other.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::db {

// A business "has data" when its database.sqlite is larger than this.
inline constexpr std::uintmax_t BUSINESS_DATA_BYTES = 65536;

// Reopens the two connections held by the application state (sync.sqlite
// through init_sync_db, database.sqlite through open_database) for the
// business that is open now. It must never leave a connection of the
// previous business in place: a connection that fails to reopen leaves its
// slot empty (and prints why). Installed by the application layer at
// start-up; while none is installed the switch skips this step. Any thread.
using ReopenDatabasesHook = std::function<void()>;
void set_reopen_databases_hook(ReopenDatabasesHook hook);

// Whether an unconfirmed switch to `target` must be refused for lack of a
// target database: false when leaving "_default", when both ids map to the
// same folder, or when the target folder has a database.sqlite of any size;
// otherwise true exactly when the open business's database.sqlite is larger
// than BUSINESS_DATA_BYTES. Metadata that cannot be read counts as missing.
bool target_db_missing(const std::optional<std::string>& target);

// Switches to `target` (the requested id trimmed; none when it is blank).
// `confirmed`: the backend has confirmed that the session belongs to the
// target. `requested_id` is the untrimmed text as asked (the settings store
// it trimmed; blank closes the business). True when the switch was applied;
// false when the target is already open or the switch was refused (one red
// line, nothing touched). Never fails otherwise: once the switch starts, the
// result is true and failures along the way are only printed.
bool switch_business_db(const std::optional<std::string>& target, bool confirmed, std::string_view requested_id);

// The debug form of an optional id in the refusal line: None, or Some("id")
// with '"', '\' and control characters escaped, and the bidirectional
// controls and line separators as util::log::visible_outside_text shows
// them ("\u{202e}"). Pure; any thread.
std::string debug_business_id(const std::optional<std::string>& id);

}  // namespace belmo::db
