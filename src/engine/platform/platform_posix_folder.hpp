// The platform unit on POSIX systems, shared between its files: flushing a folder's entries.
#pragma once

#include <filesystem>

namespace sharpsift::platform::posix {

// Flushes to disk the folder that holds `file` (so that a rename or a new name in it lasts a
// crash); errors are ignored, as the data itself is already on disk.
void fsync_directory(const std::filesystem::path& file);

}  // namespace sharpsift::platform::posix
