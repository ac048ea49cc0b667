// check_filtered_folder: the filtered-images folder is given, exists, and is not the input folder.
#include "engine/files/filtered_folder.hpp"

#include "engine/image_formats.hpp"

#include <system_error>

namespace sharpsift {

namespace fs = std::filesystem;

// Stops at the first test that fails, so the comparison with the input folder runs only once
// `filtered` is known to be an existing folder.
std::optional<std::string> check_filtered_folder(const fs::path& input, const fs::path& filtered) {
    if (filtered.empty()) return "no filtered-images folder is given (\"Filtered Images Directory\" is empty)";
    const std::string named = "the filtered-images folder \"" + one_line_name(utf8_text(filtered)) + "\"";
    std::error_code ec;
    const fs::file_status status = fs::status(filtered, ec);
    // A missing folder may set `ec` too; it is let through here to get the plainer message below.
    if (ec && ec != std::errc::no_such_file_or_directory) return named + " can't be reached: " + ec.message();
    if (!fs::exists(status)) return named + " does not exist";
    if (!fs::is_directory(status)) return named + " is not a folder";
    // Compares identity, not spelling, so a link to the input folder or "photos/../photos" is
    // caught too.
    if (!input.empty() && fs::equivalent(input, filtered, ec)) return named + " is the input folder";
    return std::nullopt;
}

}  // namespace sharpsift
