/*
 * Decides whether the business ids held by the session token, the settings and the calling task's
 * locals agree. Optional results carry the agreed or original id, and nothing stands for absent or
 * blank. The session check feeds token and settings through the pairwise comparison, and the
 * resync check builds on that result.
 */
#include "http/business_identity.hpp"

#include "config/store.hpp"
#include "http/session.hpp"
#include "http/token_claims.hpp"
#include "util/text.hpp"

namespace belmo::http {

std::optional<std::string> trimmed_business_id(std::string_view text) {
  std::string trimmed = util::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> same_business(std::optional<std::string> a, std::optional<std::string> b) {
  if (!a || !b) return std::nullopt;
  std::string ta = util::trim_white_space(*a);
  // Testing one side for blank is enough: a blank second id already differs from a non-empty
  // first.
  if (ta.empty() || ta != util::trim_white_space(*b)) return std::nullopt;
  return ta;
}

std::optional<std::string> session_business_for_open() {
  const auto user = current_user();
  if (!user || user->token.empty()) return std::nullopt;
  auto bid = token_business_id(user->token);
  auto open = config::config_business_id();
  return same_business(std::move(bid), std::move(open));
}

bool token_matches_scope(const std::optional<std::string>& bid) {
  const std::string* scope = kScopeBusiness.get();
  if (!scope) return true;
  const std::string scope_copy = *scope;
  if (!bid) return false;
  return util::trim_white_space(*bid) == util::trim_white_space(scope_copy);
}

std::optional<std::optional<std::string>> origin_business_if_switched() {
  const std::optional<std::string>* origin_slot = kOriginBusiness.get();
  if (!origin_slot) return std::nullopt;
  // A slot holding none and one holding blank text both become none here, so either equals blank
  // settings.
  const std::optional<std::string> origin = *origin_slot ? trimmed_business_id(**origin_slot) : std::nullopt;
  const auto open_text = config::config_business_id();
  const std::optional<std::string> open = open_text ? trimmed_business_id(*open_text) : std::nullopt;
  if (origin == open) return std::nullopt;
  // The outer optional is engaged even for an origin of none: launched with none and "b1" now
  // open, the result holds an empty inner optional, which callers must tell apart from "not
  // switched".
  return std::optional<std::optional<std::string>>(std::in_place, origin);
}

TokenBusinessMatch token_matches_business(const std::optional<std::string>& expected,
                                          const std::optional<std::string>& token) {
  if (!token || util::trim_white_space(*token).empty()) return TokenBusinessMatch::Mismatch;
  const auto claim = token_business_id(*token);
  // Tested before `expected`, so a token without a claim gives NoClaim even when no business is
  // expected.
  if (!claim) return TokenBusinessMatch::NoClaim;
  if (!expected) return TokenBusinessMatch::Mismatch;
  return *claim == *expected ? TokenBusinessMatch::Match : TokenBusinessMatch::Mismatch;
}

bool resync_business_still_open(std::string_view business) {
  const auto open = session_business_for_open();
  return open && *open == business;
}

}  // namespace belmo::http
