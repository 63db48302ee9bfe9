#include "sync/resync/company_step.hpp"

#include "business/company.hpp"

namespace belmo::sync::resync {

// The same download and merge as every other read of the server's company.
std::expected<void, http::CommandError> sync_company_identity() { return business::sync_company(); }

}  // namespace belmo::sync::resync
