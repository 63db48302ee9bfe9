// The guard of the synchronous inventory commands: runs one service call on
// the shared database.sqlite connection (db/local_db) while holding its lock.
// A poisoned lock or no open connection is CommandError::Unknown and the
// call does not run; the call's own error passes through unchanged. The lock
// is released when the call returns, so whatever the command does afterwards
// (waking the drain, launching an upload) happens without it.
//
// Blocking; any thread. The call must not wait for anything that needs the
// same connection.
#pragma once

#include "db/connection.hpp"
#include "db/local_db.hpp"
#include "http/command_error.hpp"

#include <expected>
#include <type_traits>
#include <utility>

namespace belmo::inventory {

// `work(Connection&)` gives std::expected<T, http::CommandError>.
template <class F>
auto with_db(F&& work) -> std::invoke_result_t<F&, db::Connection&> {
  auto outcome = db::lock_local_db(std::forward<F>(work));
  if (!outcome) return std::unexpected(http::CommandError::unknown());
  return std::move(*outcome);
}

}  // namespace belmo::inventory
