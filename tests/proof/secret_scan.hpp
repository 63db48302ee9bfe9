// What the proof suites print and log, checked for secrets. A test adds the
// console lines it captured (its own and its children's) and the error-log
// rows it read to one collection of its process (CTest runs every test in a
// process of its own), with the secrets it handed to the till, and fails when
// one of them shows up: a session or refresh token, an access code, a PIN, an
// OAuth code or verifier, a client secret. Any thread may call these.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::proof {

// Adds text that the till wrote (console lines, error-log rows as text).
void collect_output(std::string_view source, std::string_view text);
// Adds a value that must never appear in what was collected.
void add_secret(std::string_view label, std::string_view value);

struct SecretFinding {
  std::string label;   // which secret
  std::string source;  // where it was found
  std::string excerpt; // the line, with the secret masked
};
// Every place a known secret appears in the collected output.
std::vector<SecretFinding> find_secrets();
// Forgets what was collected and the secrets (between tests of one process).
void clear();

// Adds every row of every error_log table in the *.sqlite files under
// `folder` (an application folder: the main database and each business's
// errors.sqlite), one line per row with its columns as "name=value". Safe
// while a child still writes them.
void collect_error_logs(std::string_view source, const std::filesystem::path& folder);

// The findings one per line, for a failure message.
std::string describe(const std::vector<SecretFinding>& findings);

// The texts a secret is looked for as: itself, percent-encoded (upper- and
// lower-case digits, form-urlencoded too), JSON-escaped (once and twice, with
// and without "\/"), and, from kBase64MinimumLength bytes on, the base64 and
// base64url characters that stand for it alone at each of the three
// alignments inside a longer encoded text. A secret shorter than
// kWholeWordBelow (a PIN, a short code) is found only as a whole word, not
// inside a longer run of letters and digits.
std::vector<std::string> secret_forms(std::string_view value);
inline constexpr std::size_t kBase64MinimumLength = 12;
inline constexpr std::size_t kWholeWordBelow = 10;

}  // namespace belmo::proof
