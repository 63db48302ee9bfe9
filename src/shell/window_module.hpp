// The window as a loadable module. The GTK/WebKit window lives in
// belmo-window.so, which only a process that opens a window loads: a
// headless process never maps GTK, WebKit or their stack. This header is
// what both sides share: what the executable hands the window (WindowLaunch),
// the module's two C entry points, and the loader.
//
// The loader looks for the module only in the executable's own folder
// (found through /proc/self/exe) under the fixed name kWindowModuleFile:
// never through an environment variable, the current folder or the library
// search path. It refuses a module that is not a regular file, that another
// user could rewrite (writable by others, by a group other than this user's
// own, or owned by someone other than this user or root), that does not load with every symbol resolved, or
// that was built for another interface or version. A refusal is one red
// console line and a non-zero exit code, never a crash.
//
// Call `run_window` once, on the process's main thread (the window's event
// loop runs on it); the other functions from any thread.
#pragma once

#include "shell/command_handler.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace belmo::shell {

class Shell;

// What the application gives the window when it opens one.
struct WindowLaunch {
  // The application's named commands (see command_handler.hpp).
  CommandHandler commands;
  // The set-up step: on the window's main thread, once the window "main"
  // exists and before it is shown, with the shell that drives it.
  std::function<void(const std::shared_ptr<Shell>& shell)> on_setup;
};

// The module's file name, next to the executable.
inline constexpr std::string_view kWindowModuleFile = "belmo-window.so";

// The interface the module is built for. Raised whenever WindowLaunch or the
// entry's signature changes, so that a module of another build is refused
// instead of called.
inline constexpr int kWindowModuleAbi = 1;

// The module's C entry points:
//   int belmo_window_abi(void)            kWindowModuleAbi of its build
//   const char* belmo_window_version(void) kVersion of its build
//   int belmo_window_main(const WindowLaunch*, int argc, char** argv)
//                                         runs the window; the exit code
inline constexpr const char* kWindowAbiSymbol = "belmo_window_abi";
inline constexpr const char* kWindowVersionSymbol = "belmo_window_version";
inline constexpr const char* kWindowMainSymbol = "belmo_window_main";

using WindowMain = int (*)(const WindowLaunch* launch, int argc, char** argv);

// The module's place: the folder of the running executable joined with
// kWindowModuleFile; an error text when /proc/self/exe cannot be read.
std::expected<std::filesystem::path, std::string> window_module_path();

// Checks and loads the module at `file` (see the rules above) and returns its
// entry; an error text in Spanish, naming the file, when it is refused. A
// loaded module stays loaded for the life of the process.
std::expected<WindowMain, std::string> load_window_module(const std::filesystem::path& file);

// Loads the module from the executable's folder and runs the window with
// `launch`: the window's exit code, or 1 after a red console line when the
// module is missing or refused. When it is refused and the launcher started
// an update's pair, the till goes back to the pair the update kept and
// starts that one instead (shell/install_layout.hpp). What the update kept
// is removed only once the window is shown (shell/first_start.hpp).
int run_window(const WindowLaunch& launch, int argc, char** argv);

// `belmo --check-window-module`: loads the module from the executable's
// folder as `run_window` does, without running it or touching what an
// update kept, and prints this build's version on the standard output:
// 0. A refusal is printed, plain, on the error stream: 1. The updater runs
// a staged pair so before it switches it in, and scripts/sign-update before
// it packs one.
int check_window_module();

}  // namespace belmo::shell
