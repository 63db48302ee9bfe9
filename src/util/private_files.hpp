// Files that only the user may read. The application folder holds the
// settings and every business's databases (sales, customers, the error
// log): its folders are created 0700 and its files 0600, and what an older
// installation left readable to others is tightened at start-up.
//
// Any thread; each call works on the file system only.
#pragma once

#include <filesystem>
#include <system_error>

namespace belmo::util {

// Creates `folder` and each missing parent with mode 0700 (the umask can
// only narrow it). Folders that exist are left as they are.
std::error_code create_private_directories(const std::filesystem::path& folder);

// Creates `file` empty with mode 0600 unless something is there already.
std::error_code create_private_file(const std::filesystem::path& file);

// Takes group and other access away from the application folder, its
// "businesses" folder, every folder directly inside that, and the regular
// files in each of them (the databases with their -wal and -shm files, the
// settings). Contents are not touched; links are not followed; failures are
// left alone (a file that cannot be changed stays as it is).
void tighten_private_tree(const std::filesystem::path& app_dir);

}  // namespace belmo::util
