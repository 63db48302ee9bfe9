// belmo-dev-backend: the tests' fake backend as a standalone program, so the
// application can be run against it by hand.
//
//   belmo-dev-backend [--port N]     (default 8787; 0 picks a free port)
//
// Prints the base URL on its first line and serves until SIGINT or SIGTERM.
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "util/log.hpp"

#include <signal.h>

#include <charconv>
#include <string_view>

namespace {

constexpr int kDefaultPort = 8787;

bool parse_port(std::string_view text, int& port) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535) return false;
  port = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace belmo;
  int port = kDefaultPort;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc && parse_port(argv[i + 1], port)) {
      ++i;
    } else if (arg.starts_with("--port=") && parse_port(arg.substr(7), port)) {
    } else if (arg == "--help" || arg == "-h") {
      util::log::plain("uso: belmo-dev-backend [--port N]");
      return 0;
    } else {
      util::log::error("argumento no válido: {}", arg);
      util::log::plain("uso: belmo-dev-backend [--port N]");
      return 2;
    }
  }

  // Block the stop signals before any thread exists, so every thread inherits
  // the mask and sigwait below is the only one to receive them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  support::FakeBackend::Options options;
  options.port = port;
  options.start = false;
  options.log_requests = true;
  support::FakeBackend backend(options);
  // Sessions and the resources the till uploads to, with their server state.
  support::FakeSessionApi sessions(backend);
  support::FakeOutboxApi resources(backend);
  if (auto started = backend.start(); !started) {
    util::log::error("{}", started.error());
    return 1;
  }
  util::log::plain(backend.base_url());
  util::log::success("backend de desarrollo escuchando en {}", backend.base_url());

  int received = 0;
  sigwait(&stop_signals, &received);
  util::log::notice("señal {} recibida: deteniendo el backend de desarrollo", received);
  backend.stop();
  util::log::success("backend de desarrollo detenido");
  return 0;
}
