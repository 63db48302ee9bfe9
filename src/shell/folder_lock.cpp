/*
 * Turns a folder into something one process can own. FolderLock::take makes the folder and its
 * LOCK file, locks the open descriptor without waiting and passes it to a FolderLock, whose moves
 * hand it on and whose destructor closes it, which frees the lock. hold_folder_lock_for_process
 * ends the process when take fails and otherwise parks the lock where nothing destroys it.
 */
#include "shell/folder_lock.hpp"

#include "util/fatal.hpp"
#include "util/private_files.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace belmo::shell {

std::expected<FolderLock, FolderLockError> FolderLock::take(const std::filesystem::path& folder) {
  if (const std::error_code made = util::create_private_directories(folder)) {
    return std::unexpected(FolderLockError{false, made.message()});
  }
  const std::filesystem::path file = folder / "LOCK";
  int fd = -1;
  do {
    // O_NOFOLLOW makes a symbolic link named LOCK fail here instead of locking its target.
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(FolderLockError{false, std::strerror(errno)});
  int locked = -1;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // close may overwrite errno, so the cause is saved first.
    const int error = errno;
    ::close(fd);
    return std::unexpected(FolderLockError{error == EWOULDBLOCK, std::strerror(error)});
  }
  return FolderLock(fd);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  // Without this test a self-move would close the descriptor and keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

void hold_folder_lock_for_process(const std::filesystem::path& folder) {
  auto lock = FolderLock::take(folder);
  if (!lock) {
    if (lock.error().held_elsewhere) {
      util::fatal(fmt::format("belmo: la carpeta de datos {} ya está en uso por otro proceso de belmo; este se cierra "
                              "sin tocarla",
                              folder.string()));
    }
    util::fatal(fmt::format("belmo: no se pudo bloquear la carpeta de datos {}: {}", folder.string(),
                            lock.error().detail));
  }
  // Held until the process ends: never destroyed, not even at exit.
  static auto* held = new std::optional<FolderLock>();
  *held = std::move(*lock);
}

}  // namespace belmo::shell
