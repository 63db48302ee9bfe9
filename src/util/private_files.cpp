/*
 * Creates folders and files with owner-only modes passed straight to mkdir and open, so they never
 * exist with wider access first, and strips group and other bits from what is already there.
 * Creation returns the first error; tightening is best effort and reports nothing.
 */
#include "util/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace belmo::util {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kGroupAndOther = S_IRWXG | S_IRWXO;

// Removes group and other bits of a folder or regular file, never through a
// link.
void tighten(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & kGroupAndOther) == 0) return;
  ::chmod(path.c_str(), st.st_mode & 07777 & ~kGroupAndOther);
}

void tighten_folder_and_files(const fs::path& folder) {
  tighten(folder);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) tighten(it->path());
  }
}

}  // namespace

std::error_code create_private_directories(const fs::path& folder) {
  // The missing part of the path, outermost first.
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    // With only a in place, a/b/c leaves a/b/c and a/b in the list, which is then made in reverse.
    if (fs::exists(p, ec)) break;
    missing.push_back(p);
    // A root is its own parent, so one that cannot be queried would otherwise loop forever.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is no failure: another process may have been faster, or a trailing slash listed the
    // folder twice.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code create_private_file(const fs::path& file) {
  // O_EXCL joins the existence test and the creation in one step.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return {errno, std::generic_category()};
}

void tighten_private_tree(const fs::path& app_dir) {
  tighten_folder_and_files(app_dir);
  const fs::path businesses = app_dir / "businesses";
  tighten(businesses);
  std::error_code ec;
  for (fs::directory_iterator it(businesses, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) tighten_folder_and_files(it->path());
  }
}

}  // namespace belmo::util
