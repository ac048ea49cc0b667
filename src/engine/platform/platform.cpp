// The operating system's calls shared by every platform: the errors the platform unit raises.
// The calls themselves are in platform_posix.cpp or platform_windows.cpp, chosen by the build.
#include "engine/platform/platform.hpp"

#include <string>
#include <system_error>

namespace sharpsift::platform {

namespace fs = std::filesystem;

namespace {

class MoveErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "move"; }
    std::string message(int code) const override {
        switch (static_cast<MoveError>(code)) {
            case MoveError::source_changed:
                return "the file changed while it was being copied; it stays where it was";
            case MoveError::source_replaced:
                return "another file took its name while it was being copied; nothing was removed: the copy of "
                       "the earlier version is at the target, the new file at its place";
            case MoveError::link_across_volumes:
                return "it is a symbolic link and the target is on another volume; it stays where it was";
        }
        return "unknown move error";
    }
};

}  // namespace

const std::error_category& move_error_category() {
    static const MoveErrorCategory category;
    return category;
}

std::error_code make_error_code(MoveError error) { return {static_cast<int>(error), move_error_category()}; }

NotARegularFile::NotARegularFile(const fs::path& path)
    : fs::filesystem_error("not a regular file", path, std::make_error_code(std::errc::invalid_argument)) {}

}  // namespace sharpsift::platform
