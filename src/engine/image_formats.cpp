// Which file endings are which kind of image.
#include "engine/image_formats.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace sharpsift {

namespace {

// Endings are in lower case because image_format compares them with a lower-cased name. Each
// starts with its only dot, so "mypng" doesn't match and no entry is a suffix of another (".tiff"
// doesn't end in ".tif"); their order therefore doesn't matter. The array size has to grow with
// the list.
constexpr std::array<std::pair<std::string_view, ImageFormat>, 21> ENDINGS{{
    {".png", ImageFormat::classic},  {".jpg", ImageFormat::classic},  {".jpeg", ImageFormat::classic},
    {".bmp", ImageFormat::classic},  {".cr2", ImageFormat::raw},      {".cr3", ImageFormat::raw},
    {".nef", ImageFormat::raw},      {".nrw", ImageFormat::raw},      {".arw", ImageFormat::raw},
    {".raf", ImageFormat::raw},      {".orf", ImageFormat::raw},      {".rw2", ImageFormat::raw},
    {".dng", ImageFormat::raw},      {".pef", ImageFormat::raw},      {".srw", ImageFormat::raw},
    {".x3f", ImageFormat::raw},      {".heic", ImageFormat::heif},    {".heif", ImageFormat::heif},
    {".tif", ImageFormat::tiff},     {".tiff", ImageFormat::tiff},    {".webp", ImageFormat::webp},
}};

}  // namespace

std::string utf8_text(const std::filesystem::path& path) {
    const auto u8 = path.u8string();
    return {u8.begin(), u8.end()};
}

// The u8string type tells path that the text is UTF-8; a plain std::string would be read in the
// platform's narrow encoding, which on Windows is often a code page.
std::filesystem::path path_from_utf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string one_line_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    // Going byte by byte can't split a character: in UTF-8 every byte of a multi-byte character is
    // 0x80 or above, so none equals one of these four.
    for (const char c : name) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string one_line_text(const std::filesystem::path& path) { return one_line_name(utf8_text(path)); }

std::string lower_case_name(const std::filesystem::path& filename) {
    std::string name = utf8_text(filename);
    // Plain ranges instead of tolower keep the result independent of the locale and leave UTF-8
    // bytes above 0x7F alone.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return name;
}

ImageFormat image_format(const std::filesystem::path& filename) {
    const std::string name = lower_case_name(filename);
    for (const auto& [ending, format] : ENDINGS) {
        // The whole name is compared, not path::extension(), so a file called just ".png" counts
        // as classic too.
        if (name.ends_with(ending)) return format;
    }
    return ImageFormat::none;
}

bool is_listed_format(ImageFormat format, bool all_formats) {
    return format == ImageFormat::classic || (all_formats && format != ImageFormat::none);
}

bool is_listed_image(const std::filesystem::path& filename, bool all_formats) {
    return is_listed_format(image_format(filename), all_formats);
}

}  // namespace sharpsift
