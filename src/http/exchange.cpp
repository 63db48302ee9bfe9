/*
 * Runs one or two sends through the caller's callbacks. An error of a send or of the refresh ends
 * the call at once; only Unauthorized from the reader opens the second round.
 */
#include "http/exchange.hpp"

#include "http/session.hpp"
#include "http/session_refresh.hpp"
#include "http/token_claims.hpp"
#include "util/try.hpp"

namespace belmo::http::detail {

std::expected<void, CommandError> refreshing_exchange(std::string_view base, bool allow_refresh,
                                                      const SendWithToken& send, const ReplyRead& read) {
  if (allow_refresh) refresh_if_expiring(base);
  // Taken after the early refresh, which may have replaced the token; it stays empty without a
  // user.
  std::string first_token;
  if (auto user = current_user()) first_token = std::move(user->token);

  auto reply = TRY(send(std::nullopt));
  auto result = read(std::move(reply));
  if (result || !allow_refresh || !result.error().is(CommandError::Kind::Unauthorized)) return result;

  auto new_token = TRY(refresh_session(first_token, base, false));
  if (!same_token_business(first_token, new_token)) return std::unexpected(CommandError::business_changed());
  auto second = TRY(send(new_token));
  return read(std::move(second));
}

}  // namespace belmo::http::detail
