// What the proof suites print and log, checked for secrets. A test adds the
// console lines it captured (its own and its children's) and the error-log
// rows it read to one collection of its process (CTest runs every test in a
// process of its own), with the secrets it handed to the till, and fails when
// one of them shows up: a session or refresh token, an access code, a PIN, an
// OAuth code or verifier, a client secret. Any thread may call these.
#pragma once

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

}  // namespace belmo::proof
