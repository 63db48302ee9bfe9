#include "shell/first_start.hpp"

#include "shell/globals.hpp"
#include "shell/install_layout.hpp"
#include "util/error_text.hpp"
#include "util/kill_point.hpp"
#include "util/log.hpp"
#include "util/synced_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace belmo::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarkFile = ".first-start";
// The mark's first line; the lines after it are "<version> <file>".
constexpr std::string_view kMarkHeader = "first start of this pair; the kept pair's schema versions:";
constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// The watched start of this process, set before any thread and read once.
struct Watched {
  fs::path running;
  fs::path mark;
  int mark_fd = -1;   // holds the mark's lock while this start runs
  int ready_fd = -1;  // the watcher's pipe: one byte once the start has really started
};
Watched watched;
std::atomic<bool> reached{false};

std::string read_whole(int fd) {
  std::string text;
  char buffer[4096];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
    // A mark is a few lines: anything far larger is not one of ours.
    if (text.size() > (std::size_t{1} << 20)) break;
  }
  return text;
}

std::string mark_text(const SchemaVersions& schemas) {
  std::string text(kMarkHeader);
  text += '\n';
  for (const auto& [file, version] : schemas) text += fmt::format("{} {}\n", version, file);
  return text;
}

SchemaVersions read_mark(std::string_view text) {
  SchemaVersions schemas;
  bool header = true;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (std::exchange(header, false)) continue;
    const auto space = line.find(' ');
    std::int64_t version = 0;
    if (space == std::string_view::npos ||
        std::from_chars(line.data(), line.data() + space, version).ec != std::errc()) {
      continue;
    }
    schemas.emplace_back(std::string(line.substr(space + 1)), version);
  }
  return schemas;
}

// The first database whose schema the failed start raised above what the
// kept pair left, as a sentence; nothing when none was. A database the
// kept pair had not made holds nothing of its data, only what the failed
// start made: it keeps no one from going back.
std::optional<std::string> raised_schema(const SchemaVersions& before, const SchemaVersions& now) {
  for (const auto& [file, version] : now) {
    const auto was = std::find_if(before.begin(), before.end(), [&](const auto& entry) { return entry.first == file; });
    if (was != before.end() && version > was->second) {
      return fmt::format("{} de la versión {} a la {} de su esquema", file, was->second, version);
    }
  }
  return std::nullopt;
}

// Goes back from the pair `running` runs, whose start ended before it really
// started, to the pair the update kept: true when the launcher now starts
// the kept pair.
bool go_back(const fs::path& running, std::string_view mark, const std::function<SchemaVersions()>& read_schemas) {
  const auto folder = resolve_app_data_dir();
  if (!folder) return false;
  const fs::path refused = *folder / kRefusedUpdatesFile;
  const auto kept = kept_pair_to_go_back_to(running, refused);
  if (!kept) return false;
  const std::string from = running.parent_path().filename().string();
  // The kept pair last ran on the data as the mark recorded it. A schema the
  // failed start raised since is one the kept pair has never read: going
  // back to it could misread or spoil the data, so the till stays.
  if (read_schemas) {
    if (const auto raised = raised_schema(read_mark(mark), read_schemas())) {
      util::log::error(
          "La versión {} no llegó a arrancar, pero no se vuelve a la versión {}: la {} ya pasó {}, que la {} no "
          "conoce. Las dos versiones se conservan en {}",
          from, *kept, from, *raised, *kept, running.parent_path().parent_path().string());
      return false;
    }
  }
  auto fell_back = fall_back_to_kept_pair(running, refused);
  if (!fell_back) {
    util::log::error("No se pudo volver a la versión anterior: {}", fell_back.error());
    return false;
  }
  if (!*fell_back) return false;
  util::log::warn(
      "La versión {} no llegó a arrancar: se vuelve a la versión {}, que se había conservado, y la {} no se volverá "
      "a instalar",
      (*fell_back)->from, (*fell_back)->to, (*fell_back)->from);
  return true;
}

std::vector<std::string> arguments(const FirstStartOptions& options) {
  if (options.argv == nullptr) return {};
  return {options.argv + std::min(options.argc, 1), options.argv + options.argc};
}

// The watcher: waits for the start to tell it that it has really started,
// or to end first, and then goes back. It outlives a start that a signal
// ends, and ends itself as soon as it is told.
[[noreturn]] void watch(const FirstStartOptions& options, int ready_read, const fs::path& running,
                        const fs::path& mark) {
  for (const int signal : kTerminationSignals) ::signal(signal, SIG_IGN);
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::read(ready_read, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) std::_Exit(0);
  // A power cut at the start's last point before it is complete ends this
  // process too: a kill armed there is met here as well.
  BELMO_KILL_POINT("start-before-ready");
  // The start ended before its mark was taken away, or took it away and
  // ended before it could say so.
  const int fd = ::open(mark.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::_Exit(0);
  // The ended start's lock goes a moment after its pipe did; a later start
  // of this pair may hold it too, until it is complete or ends. Once it is
  // ours the mark must still be there, or that start took it away.
  int locked = 0;
  do {
    locked = ::flock(fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  struct stat held {};
  struct stat named {};
  if (locked != 0 || ::fstat(fd, &held) != 0 || ::stat(mark.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
      held.st_dev != named.st_dev) {
    std::_Exit(0);
  }
  const std::string text = read_whole(fd);
  if (!go_back(running, text, options.read_schemas) || !options.restart_from_watcher) std::_Exit(0);
  for (const int signal : kTerminationSignals) ::signal(signal, SIG_DFL);
  util::log::error(restart_executable(running, arguments(options)));
  std::_Exit(1);
}

// Runs `executable --check-window-module`, its output dropped: whether the
// pair's window module loads.
bool window_module_loads(const fs::path& executable) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = executable.string();
  std::string option = "--check-window-module";
  char* argv[] = {program.data(), option.data(), nullptr};
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

void watch_first_start(const FirstStartOptions& options) {
  std::error_code ec;
  const fs::path running = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  const auto folder = resolve_app_data_dir();
  if (!folder) return;
  if (!kept_pair_to_go_back_to(running, *folder / kRefusedUpdatesFile)) return;

  const fs::path mark = running.parent_path() / kMarkFile;
  const int fd = ::open(mark.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    util::log::warn("No se pudo escribir {}: {}; este primer arranque de la versión no se vigila", mark.string(),
                    util::errno_text(errno));
    return;
  }
  // Locked: another start of this pair is under way (a second window that
  // hands its links to the first); that one is watched.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  const std::string recorded = read_whole(fd);
  if (!recorded.empty()) {
    // An earlier start of this pair ended before it really started, and its
    // watcher ended with it.
    if (go_back(running, recorded, options.read_schemas)) {
      ::close(fd);
      util::log::error(restart_executable(running, arguments(options)));
      std::fflush(nullptr);
      std::_Exit(1);
    }
    // Not gone back: this start tries again, and the mark keeps what the
    // kept pair left.
  } else {
    const std::string text = mark_text(options.read_schemas ? options.read_schemas() : SchemaVersions{});
    if (const int error = util::write_all_and_sync(fd, text); error != 0) {
      util::log::warn("No se pudo escribir {}: {}; este primer arranque de la versión no se vigila", mark.string(),
                      util::errno_text(error));
      ::close(fd);
      ::unlink(mark.c_str());
      return;
    }
    util::sync_folder(mark.parent_path());
  }

  int ready[2] = {-1, -1};
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    watched = {running, mark, fd, -1};
    return;
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[1]);
    // The mark's lock belongs to the start alone: it goes when the start does.
    ::close(fd);
    watch(options, ready[0], running, mark);
  }
  ::close(ready[0]);
  if (child < 0) {
    ::close(ready[1]);
    ready[1] = -1;
  }
  watched = {running, mark, fd, ready[1]};
}

void first_start_reached(FirstStartPoint point) {
  if (reached.exchange(true)) return;
  std::error_code ec;
  const fs::path running = watched.running.empty() ? fs::read_symlink("/proc/self/exe", ec) : watched.running;
  if (ec) return;
  // A headless start never loads the window module: the pair it leaves must
  // still open the window, or the kept pair stays to go back to.
  const bool settle = watched.mark_fd < 0 || point == FirstStartPoint::WindowShown || window_module_loads(running);
  // The kept pairs go first: a start of this pair that comes in between
  // finds nothing to watch rather than a mark of its own to leave behind.
  if (settle) settle_installed_update(running);
  if (watched.mark_fd >= 0) {
    ::unlink(watched.mark.c_str());
    util::sync_folder(watched.mark.parent_path());
  }
  if (watched.ready_fd >= 0) {
    const char byte = 1;
    while (::write(watched.ready_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(watched.ready_fd);
  }
  if (watched.mark_fd >= 0) ::close(watched.mark_fd);
}

}  // namespace belmo::shell
