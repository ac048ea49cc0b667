// sharpsift-score's --files-from: reading a list of paths.
#include "cli/file_list.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sharpsift {

namespace fs = std::filesystem;

// Splits with getline, so a last entry without a separator still counts: "a\n\nb" gives a and b,
// and an empty stream gives an empty list.
std::vector<fs::path> read_file_list(std::istream& in, bool null_separated) {
    const char separator = null_separated ? '\0' : '\n';
    std::vector<fs::path> files;
    for (std::string entry; std::getline(in, entry, separator);) {
        if (!entry.empty()) files.emplace_back(entry);
    }
    return files;
}

std::vector<fs::path> read_file_list(const std::string& list, bool null_separated, std::istream& standard_input) {
    if (list == "-") return read_file_list(standard_input, null_separated);
    std::ifstream in(fs::path(list), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the file list '" + list + "': " + std::strerror(errno));
    auto files = read_file_list(in, null_separated);
    // A failed read ends the getline loop just as the end of the file does; without this check a
    // cut-off list would pass for a whole one.
    if (in.bad()) throw std::runtime_error("cannot read the file list '" + list + "': read error");
    return files;
}

std::string path_bytes(const fs::path& path) {
#ifdef _WIN32
    // u8string() holds char8_t, so the bytes are copied one by one into a plain string.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
#else
    return path.native();
#endif
}

}  // namespace sharpsift
