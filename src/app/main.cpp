// The belmo executable: without arguments the window opens; `belmo
// --headless` speaks the line-by-line JSON protocol on standard input and
// output instead. `--help`, `--version` and `--check-window-module` (the
// check of a pair before it is installed, shell/window_module.hpp) answer
// and exit; an unknown option
// is refused with exit status 2. The backend URL is read and checked before
// anything else is done: a bad value ends the process at once. The window
// itself is a module (shell/window_module.hpp) loaded only in window mode,
// so `--headless` never maps GTK or WebKit.
#include "app/data_schemas.hpp"
#include "app/headless_protocol.hpp"
#include "app/setup.hpp"
#include "app/window_commands.hpp"
#include "config/api_base_url.hpp"
#include "config/store.hpp"
#include "db/pool.hpp"
#include "shell/app_identity.hpp"
#include "shell/deep_links.hpp"
#include "shell/first_start.hpp"
#include "shell/window_module.hpp"
#include "util/fatal.hpp"
#include "util/kill_point.hpp"
#include "util/log.hpp"
#include "util/memory_reserve.hpp"

#include <fmt/format.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string_view>
#include <system_error>

#include <unistd.h>

// The sanitizer builds (scripts/sanitize) check for leaks when a process
// exits, but the till ends with std::_Exit, which skips that check.
#if defined(__SANITIZE_ADDRESS__)
#define BELMO_CHECK_LEAKS_AT_END 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define BELMO_CHECK_LEAKS_AT_END 1
#endif
#endif
#ifdef BELMO_CHECK_LEAKS_AT_END
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr int kUsageExit = 2;

// The process's end once its databases are closed: nothing else runs (the
// background jobs are not awaited, no destructor runs). In a sanitizer
// build the leak check runs first, as it would at a normal exit: a leak is
// reported and ends the process with the sanitizer's failure status.
[[noreturn]] void end_process(int status) {
#ifdef BELMO_CHECK_LEAKS_AT_END
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

std::string usage_text() {
  return fmt::format(
      "uso: belmo [--headless] [ENLACE]\n"
      "     belmo --help | --version | --check-window-module\n"
      "\n"
      "Sin opciones abre la ventana de {product}; ENLACE es un enlace profundo {scheme}://...\n"
      "\n"
      "Opciones:\n"
      "  --headless     sin ventana: una petición JSON por línea en la entrada estándar\n"
      "                 ({{\"id\": 1, \"cmd\": \"...\", \"args\": {{...}}}}), las respuestas y los\n"
      "                 eventos en la salida estándar, los mensajes de consola en la de error\n"
      "  -h, --help     muestra esta ayuda\n"
      "  -V, --version  muestra la versión\n"
      "  --check-window-module\n"
      "                 carga el módulo de la ventana de la carpeta del programa, sin abrir la\n"
      "                 ventana, y muestra la versión (o por qué no carga; estado 1)\n"
      "\n"
      "Variables de entorno:\n"
      "  BELMO_API_BASE_URL  URL base del backend (por defecto {base}); debe terminar\n"
      "                      en /api/, y http:// solo se admite hacia 127.0.0.1, localhost o [::1]\n"
      "  BELMO_ENV           con el valor \"test\", la base de datos principal se guarda en memoria\n"
      "  BELMO_PRINT_SPOOL_DIR  carpeta cuyas subcarpetas hacen de impresoras (en lugar de CUPS)\n"
      "  BELMO_GOOGLE_CLIENT_ID, BELMO_GOOGLE_CLIENT_SECRET\n"
      "                      cliente OAuth del inicio de sesión con Google (si faltan: oauth.toml\n"
      "                      de la carpeta de datos, solo legible por su dueño)\n"
      "  BELMO_GOOGLE_AUTH_URL, BELMO_GOOGLE_TOKEN_URL\n"
      "                      otro proveedor para el inicio de sesión (https, o http hacia 127.0.0.1)\n"
      "  BELMO_BROWSER       con --headless, el programa que abre la página de inicio de sesión\n"
      "  XDG_DATA_HOME       los datos se guardan en $XDG_DATA_HOME/{id}\n"
      "                      (por defecto ~/.local/share/{id})\n",
      fmt::arg("product", belmo::shell::kProductName), fmt::arg("scheme", belmo::shell::kDeepLinkScheme),
      fmt::arg("base", belmo::config::default_api_base_url()), fmt::arg("id", belmo::shell::kIdentifier));
}

enum class Mode { Window, Headless, Help, Version, CheckWindowModule, Refused };

// What the command line asks for. Arguments that are not options are deep
// links for the window; the headless mode takes none.
Mode read_arguments(int argc, char** argv) {
  bool headless = false;
  bool help = false;
  bool version = false;
  bool check_module = false;
  std::string_view stray;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version" || arg == "-V") {
      version = true;
    } else if (arg == "--check-window-module") {
      check_module = true;
    } else if (arg.starts_with('-')) {
      std::fprintf(stderr, "belmo: opción desconocida: %.*s\n", static_cast<int>(arg.size()), arg.data());
      return Mode::Refused;
    } else if (stray.empty()) {
      stray = arg;
    }
  }
  if (help) return Mode::Help;
  if (version) return Mode::Version;
  if (check_module) return Mode::CheckWindowModule;
  if (headless && !stray.empty()) {
    std::fprintf(stderr, "belmo: --headless no admite argumentos: %.*s\n", static_cast<int>(stray.size()),
                 stray.data());
    return Mode::Refused;
  }
  return headless ? Mode::Headless : Mode::Window;
}

// The set-up, whose failures end the start with their line; one it did not
// foresee (no memory for it) too.
void set_up(belmo::shell::AppHandle shell, const std::function<void()>& window_steps = {}) {
  try {
    belmo::app::setup_app(std::move(shell), window_steps);
  } catch (const std::exception& e) {
    belmo::util::fatal("La preparación de la aplicación falló: ", e.what());
  }
}

// The first start of a pair an update switched in is watched up to its
// complete start, and goes back to the kept pair if it ends before
// (shell/first_start.hpp). Before set-up and any thread.
void watch_first_start(int argc, char** argv, bool headless) {
  belmo::shell::watch_first_start({.argc = argc,
                                   .argv = argv,
                                   .restart_from_watcher = !headless,
                                   .read_schemas = &belmo::app::read_data_schema_versions});
}

int run_headless(int argc, char** argv) {
  watch_first_start(argc, argv, true);
  belmo::app::route_console_to_stderr();
  belmo::app::end_in_order_on_termination_signals();
  std::shared_ptr<belmo::app::ProtocolWriter> writer;
  try {
    writer = std::make_shared<belmo::app::ProtocolWriter>(STDOUT_FILENO);
    set_up(std::make_shared<belmo::app::ProtocolShell>(writer));
  } catch (const std::exception& e) {
    belmo::util::fatal("La preparación de la aplicación falló: ", e.what());
  }
  BELMO_KILL_POINT("start-before-ready");
  belmo::shell::first_start_reached(belmo::shell::FirstStartPoint::HeadlessReady);
  int status = 0;
  try {
    status = belmo::app::serve_standard_input(writer);
  } catch (const std::exception& e) {
    belmo::util::fatal("No se pudo leer la entrada del protocolo: ", e.what());
  }
  std::cout.flush();
  // End of input (or the orderly end at a termination signal, once the
  // uploads on their way have settled) ends the process as closing the
  // window does: the background jobs are not awaited (every change is
  // already stored); the settings left for a later save are written now and
  // the pools let go of their connections, so that each database is closed
  // once nothing else holds it.
  belmo::config::save_unsaved_changes();
  belmo::db::close_pools();
  end_process(status);
}

int run_window(int argc, char** argv) {
  watch_first_start(argc, argv, false);
  belmo::shell::WindowLaunch launch;
  launch.commands = belmo::app::window_command_handler();
  const std::filesystem::path invoked = argc > 0 ? std::filesystem::path(argv[0]) : std::filesystem::path("belmo");
  launch.on_setup = [invoked](const std::shared_ptr<belmo::shell::Shell>& shell) {
    set_up(shell, [shell, invoked] {
      belmo::shell::remove_main_window_decorations(*shell);
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      belmo::shell::install_deep_link_forwarding(*shell, ec ? invoked : exe);
    });
  };
  const int status = belmo::shell::run_window(launch, argc, argv);
  // Closing the window ends the process; the background jobs are not awaited.
  std::cout.flush();
  belmo::config::save_unsaved_changes();
  belmo::db::close_pools();
  end_process(status);
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator would otherwise reserve 64 MiB of address space for each of
  // up to eight heaps per processor, as threads come; a till run under a
  // limit on its address space then finds no room for what it really uses.
  // Four heaps keep the threads from waiting on each other's allocations.
  mallopt(M_ARENA_MAX, 4);
  // Blocks of 256 KiB and more (a long list's text, the array of its
  // records) are mapped on their own and unmapped when freed. Left to itself
  // the allocator raises that bound after each such free, and the next lists
  // of megabytes are carved from the heaps, which keep them for good.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Before any thread: what runs once memory is short (a request's unwinding
  // and its error) still finds some.
  belmo::util::install_memory_reserve();
  const Mode mode = read_arguments(argc, argv);
  switch (mode) {
    case Mode::Help:
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    case Mode::Version:
      fmt::print("{} {}\n", belmo::shell::kProductName, belmo::shell::kVersion);
      return 0;
    case Mode::CheckWindowModule:
      return belmo::shell::check_window_module();
    case Mode::Refused:
      std::fputs(usage_text().c_str(), stderr);
      return kUsageExit;
    case Mode::Window:
    case Mode::Headless:
      break;
  }
  // Before any window, job or folder: requests must never go to another
  // backend than the one asked for, and a bad setting must not surface later
  // in the middle of a session.
  if (auto base = belmo::config::load_api_base_url(); !base) {
    belmo::util::log::error(base.error());
    return 1;
  }
  return mode == Mode::Headless ? run_headless(argc, argv) : run_window(argc, argv);
}
