#include "shell/window_module.hpp"

#include "shell/app_identity.hpp"
#include "shell/globals.hpp"
#include "shell/install_layout.hpp"
#include "util/log.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace belmo::shell {
namespace {

std::string refused(const std::filesystem::path& file, std::string_view reason) {
  return fmt::format("No se pudo cargar el módulo de la ventana {}: {}", file.string(), reason);
}

std::string last_dl_error() {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string("error desconocido");
}

}  // namespace

std::expected<std::filesystem::path, std::string> window_module_path() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.is_absolute()) {
    return std::unexpected(fmt::format("No se pudo cargar el módulo de la ventana: no se encontró la carpeta del "
                                       "programa (/proc/self/exe: {})",
                                       ec ? ec.message() : exe.string()));
  }
  return exe.parent_path() / kWindowModuleFile;
}

std::expected<WindowMain, std::string> load_window_module(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    const int error = errno;
    return std::unexpected(refused(file, error == ENOENT ? std::string("no existe") : std::strerror(error)));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(refused(file, "no es un archivo normal"));
  // Code another user could have rewritten is never run in this process. A
  // group may write it only when it is this user's own group (the private
  // group of a umask 002 system).
  const bool group_writable = (info.st_mode & S_IWGRP) != 0 && info.st_gid != ::getegid();
  if ((info.st_mode & S_IWOTH) != 0 || group_writable) {
    return std::unexpected(refused(file, "otros usuarios pueden modificarlo"));
  }
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    return std::unexpected(refused(file, "pertenece a otro usuario"));
  }

  // Every symbol is resolved now: a module that does not fit this
  // executable fails here, with the linker's reason, rather than later.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(refused(file, last_dl_error()));
  auto close_refused = [&](std::string reason) {
    ::dlclose(handle);
    return std::unexpected(refused(file, reason));
  };

  using AbiFn = int (*)();
  using VersionFn = const char* (*)();
  auto* abi = reinterpret_cast<AbiFn>(::dlsym(handle, kWindowAbiSymbol));
  auto* version = reinterpret_cast<VersionFn>(::dlsym(handle, kWindowVersionSymbol));
  auto* entry = reinterpret_cast<WindowMain>(::dlsym(handle, kWindowMainSymbol));
  if (abi == nullptr || version == nullptr || entry == nullptr) {
    return close_refused("no es un módulo de ventana de este programa");
  }
  const int module_abi = abi();
  const char* module_version = version();
  const std::string_view module_version_text = module_version != nullptr ? module_version : "";
  if (module_abi != kWindowModuleAbi || module_version_text != kVersion) {
    return close_refused(fmt::format("es de otra versión del programa ({} / interfaz {}; se esperaba {} / interfaz {})",
                                     module_version_text, module_abi, kVersion, kWindowModuleAbi));
  }
  return entry;  // the handle stays open: the window's code runs until the process ends
}

namespace {

// The module of the pair the launcher started was refused: back to the pair
// an update kept, when there is one, started in place of this process.
void fall_back_from_refused_module(int argc, char** argv) {
  std::error_code ec;
  const auto running = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  const auto folder = resolve_app_data_dir();
  if (!folder) return;
  auto fell_back = fall_back_to_kept_pair(running, *folder / kRefusedUpdatesFile);
  if (!fell_back) {
    util::log::error("No se pudo volver a la versión anterior: {}", fell_back.error());
    return;
  }
  if (!*fell_back) return;
  util::log::warn(
      "La versión {} no arrancó con su módulo de la ventana: se vuelve a la versión {}, que se había conservado, "
      "y la {} no se volverá a instalar",
      (*fell_back)->from, (*fell_back)->to, (*fell_back)->from);
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  util::log::error(restart_executable(running, args));
}

}  // namespace

int run_window(const WindowLaunch& launch, int argc, char** argv) {
  auto file = window_module_path();
  if (!file) {
    util::log::error(file.error());
    return 1;
  }
  auto entry = load_window_module(*file);
  if (!entry) {
    util::log::error(entry.error());
    fall_back_from_refused_module(argc, argv);
    return 1;
  }
  // What an update kept is removed only once the window is shown
  // (shell/first_start.hpp), not here: a start may still fail after this.
  return (*entry)(&launch, argc, argv);
}

int check_window_module() {
  const auto refuse = [](const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
  };
  const auto file = window_module_path();
  if (!file) return refuse(file.error());
  if (const auto entry = load_window_module(*file); !entry) return refuse(entry.error());
  std::fprintf(stdout, "%.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
  std::fflush(stdout);
  return 0;
}

}  // namespace belmo::shell
