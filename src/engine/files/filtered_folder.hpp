// Whether a folder can take the filter's moves: the filtered-images folder must be given, must be
// an existing folder that can be reached, and must not be the input folder. Every way of filtering
// (the window's filter, the scorer's moves) asks this before it moves anything.
//
// Thread safety: a pure function of the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace sharpsift {

// Why the filter can't move images from `input` into `filtered`, as one line for the log
// (names escaped to one line, no final full stop), or nullopt when it can. An empty `filtered`
// is never taken as the working folder.
std::optional<std::string> check_filtered_folder(const std::filesystem::path& input,
                                                 const std::filesystem::path& filtered);

}  // namespace sharpsift
