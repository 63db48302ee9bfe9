#include "sync/deferred.hpp"

namespace belmo::sync {

// Replaced by the deferral's own file.
ApplyResult defer_remote_change(const records::Event&) { return std::unexpected(http::CommandError::unknown()); }

}  // namespace belmo::sync
