// The checks that compare the three business ids that may disagree: the
// business open here (the settings' `business_id`), the business of the
// session token ("bid"), and the business a running pass or job was started
// for (the task-locals below). Ids are the same business when their texts,
// trimmed of Unicode white space, are equal byte for byte.
//
// The task-locals are declared here, below the scope layer that sets them,
// so that the request headers can judge a token against the running pass.
// Every function is pure apart from reading the session, the settings and
// the calling task's locals; any thread; none fails, logs or waits.
#pragma once

#include "runtime/task_local.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace belmo::http {

// SCOPE_BUSINESS: the business the running scoped pass works for.
inline runtime::TaskLocal<std::string> kScopeBusiness;
// ORIGIN_BUSINESS: the business open when the running background job was
// launched (itself possibly none).
inline runtime::TaskLocal<std::optional<std::string>> kOriginBusiness;

// The trimmed text, or nothing when it is blank.
std::optional<std::string> trimmed_business_id(std::string_view text);

// The common trimmed id of two ids, or nothing (absent, blank or different).
std::optional<std::string> same_business(std::optional<std::string> a, std::optional<std::string> b);

// The business that both the session token and the settings name.
std::optional<std::string> session_business_for_open();

// Whether the session's business for the open business is still `business`,
// byte for byte (a resync checks it between its pages).
bool resync_business_still_open(std::string_view business);

// Whether a token with business claim `bid` may be sent by the calling task:
// always outside a scope; inside one only when the claim is the scope's.
bool token_matches_scope(const std::optional<std::string>& bid);

// Not switched (nothing) when the task carries no origin or its origin is
// the business open now; switched (the trimmed origin, itself possibly none)
// otherwise.
std::optional<std::optional<std::string>> origin_business_if_switched();

enum class TokenBusinessMatch { Match, NoClaim, Mismatch };

// How a token's claim compares with the expected (already trimmed) business.
TokenBusinessMatch token_matches_business(const std::optional<std::string>& expected,
                                          const std::optional<std::string>& token);

}  // namespace belmo::http
