// The entry points of the window module (belmo-window.so): the build it
// belongs to, and the run of the GTK/WebKit window the executable asks for
// through shell/window_module.hpp.
#include "shell/app_identity.hpp"
#include "shell/first_start.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/window_module.hpp"

#include <memory>

extern "C" {

__attribute__((visibility("default"))) int belmo_window_abi() { return belmo::shell::kWindowModuleAbi; }

__attribute__((visibility("default"))) const char* belmo_window_version() {
  static const std::string version(belmo::shell::kVersion);
  return version.c_str();
}

__attribute__((visibility("default"))) int belmo_window_main(const belmo::shell::WindowLaunch* launch, int argc,
                                                             char** argv) {
  using belmo::shell::GtkShell;
  belmo::shell::GtkShellOptions options;
  options.commands = launch->commands;
  std::shared_ptr<GtkShell> shell;
  options.on_setup = [&shell, launch] {
    if (launch->on_setup) launch->on_setup(shell);
  };
  // The start of this pair is complete: set-up done, the window shown.
  options.on_shown = [] { belmo::shell::first_start_reached(belmo::shell::FirstStartPoint::WindowShown); };
  shell = std::make_shared<GtkShell>(std::move(options));
  return shell->run(argc, argv);
}

}  // extern "C"
