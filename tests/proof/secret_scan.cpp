#include "proof/secret_scan.hpp"

namespace belmo::proof {

void collect_output(std::string_view, std::string_view) {}
void add_secret(std::string_view, std::string_view) {}
std::vector<SecretFinding> find_secrets() { return {}; }
void clear() {}

}  // namespace belmo::proof
