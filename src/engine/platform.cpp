// The operating system's calls shared by every platform: the errors the platform unit raises.
// The calls themselves are in platform_posix.cpp or platform_windows.cpp, chosen by the build.
#include "engine/platform.hpp"

#include <system_error>

namespace sharpsift::platform {

namespace fs = std::filesystem;

NotARegularFile::NotARegularFile(const fs::path& path)
    : fs::filesystem_error("not a regular file", path, std::make_error_code(std::errc::invalid_argument)) {}

}  // namespace sharpsift::platform
