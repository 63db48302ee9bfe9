/*
 * Repeats write until the kernel has taken every byte, then calls fsync; a folder is opened
 * read-only just to be synced.
 */
#include "util/synced_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace belmo::util {

int write_all_and_sync(int fd, std::string_view text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take fewer bytes than asked, so the next round starts behind them.
    done += static_cast<std::size_t>(n);
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

bool sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

}  // namespace belmo::util
