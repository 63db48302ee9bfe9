// The belmo executable: without arguments the window opens; `belmo
// --headless` speaks the line-by-line JSON protocol on standard input and
// output instead.
#include "app/headless_protocol.hpp"
#include "app/setup.hpp"
#include "app/window_commands.hpp"
#include "shell/deep_links.hpp"
#include "shell/gtk_shell.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string_view>
#include <system_error>

namespace {

int run_headless() {
  belmo::app::route_console_to_stderr();
  auto writer = std::make_shared<belmo::app::ProtocolWriter>(std::cout);
  belmo::app::setup_app(std::make_shared<belmo::app::ProtocolShell>(writer));
  const int status = belmo::app::serve_protocol(std::cin, writer);
  std::cout.flush();
  // End of input ends the process as closing the window does: the background
  // jobs are not awaited (every change is already stored).
  std::_Exit(status);
}

int run_window(int argc, char** argv) {
  belmo::shell::GtkShellOptions options;
  options.commands = belmo::app::window_command_handler();
  std::shared_ptr<belmo::shell::GtkShell> shell;
  const std::filesystem::path invoked = argc > 0 ? std::filesystem::path(argv[0]) : std::filesystem::path("belmo");
  options.on_setup = [&shell, invoked] {
    belmo::app::setup_app(shell, [&shell, invoked] {
      belmo::shell::remove_main_window_decorations(*shell);
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      belmo::shell::install_deep_link_forwarding(*shell, ec ? invoked : exe);
    });
  };
  shell = std::make_shared<belmo::shell::GtkShell>(std::move(options));
  const int status = shell->run(argc, argv);
  // Closing the window ends the process; the background jobs are not awaited.
  std::cout.flush();
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--headless") return run_headless();
  }
  return run_window(argc, argv);
}
