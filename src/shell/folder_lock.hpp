// One process per application folder. The folder's file LOCK is held with an
// exclusive lock (flock) for the life of the process that took it; the
// kernel lets it go when that process ends, however it ends, so a lock is
// never left behind by a crash. A second process finds it held and must not
// touch anything of the folder: both would drain one upload queue and send
// the same changes twice.
//
// The descriptor is closed on exec: a till that restarts itself takes the
// lock again as a new program.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace belmo::shell {

struct FolderLockError {
  bool held_elsewhere = false;  // another process holds it (otherwise: `detail` says what failed)
  std::string detail;
};

class FolderLock {
 public:
  // Creates the folder (private to the user) and LOCK when missing, then
  // takes the lock without waiting.
  static std::expected<FolderLock, FolderLockError> take(const std::filesystem::path& folder);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the lock of `folder` for the rest of the process's life. When it
// cannot be taken, one console line says why and the process exits with
// status 1, having written nothing but the folder and its LOCK file.
void hold_folder_lock_for_process(const std::filesystem::path& folder);

}  // namespace belmo::shell
