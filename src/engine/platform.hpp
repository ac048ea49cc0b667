// The one place that talks to the operating system directly (POSIX or Win32), for what the
// standard library can't do safely.
#pragma once

#include <filesystem>

namespace sharpsift::platform {

// Moves `source` to `target`, also across volumes, and never replaces anything at `target`.
//
// On the same volume this is one atomic rename that fails if `target` exists (no check-then-rename
// window). Across volumes the file is copied into a newly created `target` (exclusive create),
// with its permissions and modification time, flushed to disk, and only then is `source` removed.
// If anything fails, `source` stays where it was and no partial `target` is left behind.
// Throws std::filesystem::filesystem_error naming both paths.
void move_file(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace sharpsift::platform
