// What a program the till starts (the browser for sign-in, a handler of a
// link) is given: its own descriptors 0–2 only, and the environment without
// the variables that carry the till's own secrets.
//
// Pure functions of the process environment; any thread (the environment is
// not changed while other threads run).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::shell {

// The variables never handed to a child ("BELMO_GOOGLE_CLIENT_SECRET").
std::span<const std::string_view> secret_variables();

// The environment as "NAME=value" texts, without the secret variables.
std::vector<std::string> environment_without_secrets();

}  // namespace belmo::shell
