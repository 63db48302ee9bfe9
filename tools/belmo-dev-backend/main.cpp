// belmo-dev-backend: the tests' fake backend as a standalone program, so the
// application can be run against it by hand.
//
//   belmo-dev-backend [--port N] [--business ID] [--seed-sync-events N]
//
// Prints the base URL on its first line; with --business, a development
// session for that business on the second (the user "set_user_authenticated"
// takes). With --seed-sync-events, the business's change-event log starts
// with N product updates of another till (a backlog to pull). Then one line per request, and it serves until SIGINT or SIGTERM.
// GET /dev/businesses/ID/sales lists the sales it holds, .../sales/counts
// counts them and their arrivals. PUT /dev/hang stalls it (requests under /api/ get no answer) until
// DELETE /dev/hang. `--help` says the same and lists the routes.
#include "support/fake_account_api.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_business_api.hpp"
#include "support/fake_oauth.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/fake_resync_lists.hpp"
#include "support/fake_stock_lists.hpp"
#include "support/fake_switch_api.hpp"
#include "support/fake_sync_api.hpp"
#include "support/fake_sync_entities.hpp"
#include "support/jwt.hpp"
#include "util/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace belmo;

constexpr int kDefaultPort = 8787;
// Long enough for a day at the till; a later refresh gives a fresh one.
constexpr std::chrono::hours kSessionLifetime{12};

bool parse_port(std::string_view text, int& port) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535) return false;
  port = value;
  return true;
}

// Every route the program serves, on a backend that has not started.
struct Api {
  explicit Api(support::FakeBackend& backend) : sessions(backend), resources(backend), account(backend), switching(backend, sessions),
        business(backend), entities(backend), feed(backend), lists(backend), stock_lists(backend) {
    // A session switched to another business refreshes into that business.
    switching.refresh_follows_switch(true);
    // What the server holds, so an upload can be checked from outside, with
    // no token: the sales of the business named in the path, by id. Outside
    // the API root, as no real backend serves it.
    backend.route("GET", "/dev/businesses/{id}/sales", [&backend](const support::Request& r,
                                                                  support::BusinessState& own) {
      nlohmann::json sales = nlohmann::json::array();
      // The handler holds the state of the request's own business locked.
      const std::string& id = r.params.at("id");
      const support::BusinessState held = id == r.business ? own : backend.state(id);
      if (const auto it = held.collections.find("sales"); it != held.collections.end()) {
        for (const auto& [sale_id, sale] : it->second) sales.push_back(sale);
      }
      return support::Reply::json({{"result", sales}});
    });
    // The same sales counted, cheap enough to ask every second while a till
    // catches up: how many are held, how many arrivals there were, and how
    // many sales were recorded or arrived more than once (a sale the till
    // sent again after the server had it).
    backend.route("GET", "/dev/businesses/{id}/sales/counts", [&backend](const support::Request& r,
                                                                         support::BusinessState& own) {
      const std::string& id = r.params.at("id");
      support::FakeOutboxApi::SaleTally tally;
      if (id == r.business) {
        tally = support::FakeOutboxApi::sale_tally(own);
      } else {
        backend.with_state(id, [&](support::BusinessState& held) { tally = support::FakeOutboxApi::sale_tally(held); });
      }
      return support::Reply::json({{"result",
                                    {{"held", tally.held},
                                     {"arrivals", tally.arrivals},
                                     {"recordedAgain", tally.recorded_again},
                                     {"arrivedAgain", tally.arrived_again}}}});
    });
    // A stall of the server on demand: while on, every request under the
    // API root is read and left unanswered (a hang, not a refusal); turning
    // it off answers again and closes the held connections with no reply.
    // The switch itself is outside the API root, so it stays reachable.
    backend.route("PUT", "/dev/hang", [&backend](const support::Request&, support::BusinessState&) {
      backend.clear_scripts();  // one hang at a time
      backend.script("*", support::PathPattern::regex(".*")).hang();
      return support::Reply::json({{"hanging", true}});
    });
    backend.route("DELETE", "/dev/hang", [&backend](const support::Request&, support::BusinessState&) {
      backend.clear_scripts();
      return support::Reply::json({{"hanging", false}});
    });
  }
  support::FakeSessionApi sessions;
  support::FakeOutboxApi resources;
  support::FakeAccountApi account;
  support::FakeSwitchApi switching;
  // After the resources: its company routes answer instead of their
  // generic company write.
  support::FakeBusinessApi business;
  // The by-id reads of the sync runner, over the resources' records.
  support::FakeSyncEntities entities;
  // The sync feed: the change-event log, its pages and the acknowledgements.
  support::FakeSyncApi feed;
  // The whole lists a full resynchronisation reads, over the same records.
  support::FakeResyncLists lists;
  // The ingredient, recipe and sales lists of the same run.
  support::FakeStockLists stock_lists;
};

// The development client of the fake sign-in provider: values of this
// program only, never a real client's.
constexpr std::string_view kDevOAuthClientId = "belmo-dev-client.apps.example";
constexpr std::string_view kDevOAuthClientSecret = "belmo-dev-client-secret";

constexpr std::string_view kUsage = "uso: belmo-dev-backend [--port N] [--business ID] [--seed-sync-events N]";

void print_help() {
  support::FakeBackend::Options options;
  options.start = false;
  support::FakeBackend backend(options);
  Api api(backend);
  support::FakeOAuth oauth(backend, std::string(kDevOAuthClientId), std::string(kDevOAuthClientSecret));
  // The methods of each pattern on one line, patterns in the order served.
  std::vector<std::string> patterns;
  std::map<std::string, std::string> methods;
  for (const std::string& route : backend.route_list()) {
    const auto space = route.find(' ');
    const std::string pattern = route.substr(space + 1);
    std::string& m = methods[pattern];
    if (m.empty()) patterns.push_back(pattern);
    m += (m.empty() ? "" : " ") + route.substr(0, space);
  }
  fmt::print(
      "{}\n"
      "\n"
      "El backend de desarrollo: sirve en 127.0.0.1 las rutas del backend que usa Belmo, con el estado\n"
      "de cada negocio (el \"bid\" del token de sesión) en memoria.\n"
      "\n"
      "  --port N        el puerto (por defecto {}; 0 elige uno libre)\n"
      "  --business ID   imprime además una sesión de desarrollo para el negocio ID\n"
      "  --seed-sync-events N\n"
      "                  con --business: el registro de cambios del negocio empieza con N\n"
      "                  actualizaciones de productos de otra caja (para medir la descarga)\n"
      "  -h, --help      muestra esta ayuda\n"
      "\n"
      "La primera línea que imprime es la URL base (http://127.0.0.1:PUERTO/api/), para\n"
      "BELMO_API_BASE_URL. Con --business, la segunda es la sesión: el usuario que recibe\n"
      "\"set_user_authenticated\" ({{\"email\", \"token\", \"refreshToken\"}}); su token vale {} horas y la\n"
      "ruta auth/refresh acepta su refreshToken y da tokens del mismo negocio. auth/switch-business da una\n"
      "sesión del negocio pedido, y desde entonces auth/refresh da tokens de ese negocio. Después, una línea por\n"
      "petición (método, ruta y estado). Sirve hasta SIGINT o SIGTERM.\n"
      "\n"
      "Rutas:\n",
      kUsage, kDefaultPort, kSessionLifetime.count());
  for (const std::string& pattern : patterns) fmt::print("  {:<34} {}\n", pattern, methods[pattern]);
  fmt::print(
      "\n"
      "/oauth/authorize y /oauth/token hacen de proveedor del inicio de sesión con Google (redirige al\n"
      "redirect_uri con un código; el token da un id_token) para el cliente de desarrollo:\n"
      "  BELMO_GOOGLE_AUTH_URL=http://127.0.0.1:PUERTO/oauth/authorize\n"
      "  BELMO_GOOGLE_TOKEN_URL=http://127.0.0.1:PUERTO/oauth/token\n"
      "  BELMO_GOOGLE_CLIENT_ID={} BELMO_GOOGLE_CLIENT_SECRET={}\n"
      "\n"
      "/dev/businesses/:id/sales (sin token) da las ventas que guarda para el negocio:\n"
      "  curl http://127.0.0.1:PUERTO/dev/businesses/ID/sales\n"
      "y /dev/businesses/:id/sales/counts cuántas guarda (\"held\"), cuántas llegaron en total (\"arrivals\") y\n"
      "cuántas se guardaron o llegaron más de una vez (\"recordedAgain\", \"arrivedAgain\").\n"
      "\n"
      "PUT /dev/hang detiene el servidor: desde entonces no contesta ninguna petición de /api/ (las lee y\n"
      "deja la conexión abierta); DELETE /dev/hang vuelve a contestar y cierra sin respuesta las que retenía:\n"
      "  curl -X PUT http://127.0.0.1:PUERTO/dev/hang; curl -X DELETE http://127.0.0.1:PUERTO/dev/hang\n",
      kDevOAuthClientId, kDevOAuthClientSecret);
}

// The session handed out for `business`: the user "set_user_authenticated"
// takes, with a token the routes accept.
nlohmann::json dev_session(Api& api, const std::string& business) {
  api.sessions.accept_refresh(business);
  const std::string token = support::mint_token_for(business, kSessionLifetime);
  api.sessions.accept_token(token);
  return {{"email", api.sessions.email}, {"token", token}, {"refreshToken", "dev-refresh-" + business}};
}

bool parse_count(std::string_view text, long& count) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return false;
  count = value;
  return true;
}

// `count` product updates written by another till, numbered from 1, one
// minute apart in their creation times.
void seed_sync_events(Api& api, const std::string& business, long count) {
  for (long n = 1; n <= count; ++n) {
    const std::string id = fmt::format("p-seed-{:06}", n);
    nlohmann::json event = {{"id", fmt::format("ev-seed-{:06}", n)},
                            {"module", "PRODUCT"},
                            {"type", "UPDATE"},
                            {"createdAt", fmt::format("2026-12-01T{:02}:{:02}:{:02}+00:00", (n / 3600) % 24,
                                                      (n / 60) % 60, n % 60)},
                            {"data", {{"id", id}, {"name", fmt::format("Producto {}", n)}, {"price", 1000 + n % 5000}}}};
    api.feed.append(business, support::FakeSyncApi::other_till(std::move(event)));
  }
}

int refuse(std::string_view why) {
  std::fprintf(stderr, "belmo-dev-backend: %.*s\n%.*s\n", static_cast<int>(why.size()), why.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

// The console lines without their colour codes where the stream is no
// terminal (a log file, a pipe): there they would only be noise.
void colour_only_on_terminals() {
  const bool out_tty = isatty(STDOUT_FILENO) != 0;
  const bool err_tty = isatty(STDERR_FILENO) != 0;
  if (out_tty && err_tty) return;
  util::log::set_sink([out_tty, err_tty](util::log::Stream stream, std::string_view rendered) {
    const bool to_err = stream == util::log::Stream::Err;
    std::FILE* file = to_err ? stderr : stdout;
    std::string text;
    if (to_err ? err_tty : out_tty) {
      text = rendered;
    } else {
      // Every colour code is ESC '[' digits and semicolons, then 'm'.
      for (std::size_t i = 0; i < rendered.size(); ++i) {
        if (rendered[i] == '\x1b' && i + 1 < rendered.size() && rendered[i + 1] == '[') {
          std::size_t j = i + 2;
          while (j < rendered.size() && (std::isdigit(static_cast<unsigned char>(rendered[j])) || rendered[j] == ';')) ++j;
          if (j < rendered.size() && rendered[j] == 'm') {
            i = j;
            continue;
          }
        }
        text += rendered[i];
      }
    }
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
  });
}

}  // namespace

int main(int argc, char** argv) {
  colour_only_on_terminals();
  int port = kDefaultPort;
  std::optional<std::string> business;
  long seed_events = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      print_help();
      return 0;
    }
    if (arg == "--port" && i + 1 < argc && parse_port(argv[i + 1], port)) {
      ++i;
    } else if (arg.starts_with("--port=") && parse_port(arg.substr(7), port)) {
    } else if (arg == "--business" && i + 1 < argc && *argv[i + 1] != '\0') {
      business = argv[++i];
    } else if (arg.starts_with("--business=") && arg.size() > 11) {
      business = std::string(arg.substr(11));
    } else if (arg == "--seed-sync-events" && i + 1 < argc && parse_count(argv[i + 1], seed_events)) {
      ++i;
    } else {
      return refuse(fmt::format("argumento no válido: {}", arg));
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
  Api api(backend);
  // The sign-in provider, for the development client below.
  support::FakeOAuth oauth(backend, std::string(kDevOAuthClientId), std::string(kDevOAuthClientSecret));
  const std::optional<nlohmann::json> session = business ? std::optional(dev_session(api, *business)) : std::nullopt;
  if (seed_events > 0) {
    if (!business) return refuse("--seed-sync-events necesita --business");
    seed_sync_events(api, *business, seed_events);
  }
  if (auto started = backend.start(); !started) {
    util::log::error("{}", started.error());
    return 1;
  }
  util::log::plain(backend.base_url());
  if (session) util::log::plain(session->dump());
  util::log::success("backend de desarrollo escuchando en {}", backend.base_url());

  int received = 0;
  sigwait(&stop_signals, &received);
  util::log::notice("señal {} recibida: deteniendo el backend de desarrollo", received);
  backend.stop();
  util::log::success("backend de desarrollo detenido");
  return 0;
}
