// belmo-fake-browser: a browser for sign-in tests, to be named by
// BELMO_BROWSER. It GETs the one URL it is given (http:// to this machine
// only), follows the redirects, and ends: 0 when the last page answered 200.
//
//   belmo-fake-browser URL
//
// One line per hop on standard error with the method, the origin and path,
// and the status; never the query, which carries codes and states.
#include "support/fake_browser.hpp"

#include <cstdio>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
    std::fprintf(stderr, "uso: belmo-fake-browser URL\n");
    return argc == 2 ? 0 : 2;
  }
  const auto hops = belmo::support::browse(argv[1]);
  for (const auto& hop : hops) {
    const std::string shown = hop.url.substr(0, hop.url.find('?'));
    std::fprintf(stderr, "belmo-fake-browser: GET %s -> %d%s%s\n", shown.c_str(), hop.status,
                 hop.error.empty() ? "" : " ", hop.error.c_str());
  }
  return !hops.empty() && hops.back().status == 200 ? 0 : 1;
}
