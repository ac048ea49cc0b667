// CurrentShots: a shot's companions as the disk holds them at the moment a filter or a mark acts
// on it, not as they were when the folder was loaded: a sidecar made since (by a mark, by a photo
// catalog) moves with its image, and a keep in it is seen. Each image's folder is listed once per
// object with list_shots (every format, not recursively), so a shot is found exactly as a run over
// that folder finds it, whether its image came from a folder or from a list of files: the RAW
// partner, NAME.EXT.xmp and NAME.xmp in any case.
//
// Threads: owned and used by one thread.
#pragma once

#include <filesystem>
#include <optional>
#include <unordered_map>
#include <vector>

namespace sharpsift {

class CurrentShots {
public:
    // The companions of `image` now (absolute as `image` is), or nothing when its folder can't be
    // listed or doesn't list it as a shot's image (a RAW listed with its JPEG, say).
    std::optional<std::vector<std::filesystem::path>> companions(const std::filesystem::path& image);

private:
    using Folder = std::unordered_map<std::filesystem::path::string_type, std::vector<std::filesystem::path>>;
    std::unordered_map<std::filesystem::path::string_type, std::optional<Folder>> folders_;
};

}  // namespace sharpsift
