/*
 * Builds a child's environment by copying this process's entries, except those whose name is on
 * one fixed list.
 */
#include "shell/child_process.hpp"

#include <array>

extern char** environ;

namespace belmo::shell {
namespace {

constexpr std::array<std::string_view, 1> kSecretVariables = {"BELMO_GOOGLE_CLIENT_SECRET"};

}  // namespace

std::span<const std::string_view> secret_variables() { return kSecretVariables; }

std::vector<std::string> environment_without_secrets() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Without a '=' the whole entry counts as the name. Names are compared whole, so a longer name
    // sharing a listed prefix stays.
    const std::string_view name = text.substr(0, text.find('='));
    bool secret = false;
    for (const std::string_view variable : kSecretVariables) secret = secret || name == variable;
    if (!secret) out.emplace_back(text);
  }
  return out;
}

}  // namespace belmo::shell
