// Writes that outlive a power cut: a file's bytes flushed to the device,
// and a folder's entries (a finished rename) flushed after them.
//
// Any thread; each call works on the file system only.
#pragma once

#include <filesystem>
#include <string_view>

namespace belmo::util {

// Writes all of `text` to `fd` (a write cut short by a signal goes on) and
// flushes it to the device. 0, or the errno of the step that failed; `fd`
// stays open either way.
int write_all_and_sync(int fd, std::string_view text);

// Flushes the folder's entries to the device: whether it could. A folder
// that cannot be synced only weakens the rename's promise, so callers may
// ignore the answer.
bool sync_folder(const std::filesystem::path& folder);

}  // namespace belmo::util
