// The one exchange of a session request with its refresh-and-retry, under
// every typed and JSON request of the http layer.
//
// When refresh is allowed, an expiring token is refreshed first. `send`
// builds the headers of the token it is given (none: the session's) and
// sends once; BusinessChanged from it ends the call unsent, no reply is
// Network (or Timeout, as `send` decides). `read` reads the reply. After
// Unauthorized, and when refresh is allowed, the session is refreshed once
// and, when the new token belongs to the same business as the first one,
// `send` runs once more with it and its reply is read. There is never a
// third send.
//
// Blocking; call from a task thread. Any number may run at once.
#pragma once

#include "http/api_client.hpp"
#include "http/command_error.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::http::detail {

using SendWithToken = std::function<std::expected<HttpReply, CommandError>(const std::optional<std::string>& token)>;
using ReplyRead = std::function<std::expected<void, CommandError>(HttpReply)>;

std::expected<void, CommandError> refreshing_exchange(std::string_view base, bool allow_refresh,
                                                      const SendWithToken& send, const ReplyRead& read);

}  // namespace belmo::http::detail
