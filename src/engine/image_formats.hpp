// The kinds of image file the engine knows, told apart by the lower-cased file name's ending.
//
//   classic  .png .jpg .jpeg .bmp (always listed)
//   raw      .cr2 .cr3 .nef .nrw .arw .raf .orf .rw2 .dng .pef .srw .x3f (read with LibRaw)
//   heif     .heic .heif (read with libheif)
//   tiff     .tif .tiff
//   webp     .webp
//
// The last four are listed only when a run asks for all formats. How a file is decoded follows
// its contents, except for RAW files, which are recognised by their name.
//
// Thread safety: pure functions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace sharpsift {

enum class ImageFormat { none, classic, raw, heif, tiff, webp };

ImageFormat image_format(const std::filesystem::path& filename);

// True for the classic four, and with `all_formats` for every kind above.
bool is_listed_format(ImageFormat format, bool all_formats);
bool is_listed_image(const std::filesystem::path& filename, bool all_formats);

// A path as UTF-8 text (as logged and shown), and back.
std::string utf8_text(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(const std::string& text);

// A name (UTF-8 text) as it goes into a one-line message or a tab-separated field: a backslash,
// a tab, a line feed and a carriage return become \\ \t \n \r (PostgreSQL's text COPY format),
// so a name can't end the line or start another field, and unescaping gives it back unchanged.
std::string one_line_name(std::string_view name);
// A path so: one_line_name(utf8_text(path)). Every message that names a file names it so.
std::string one_line_text(const std::filesystem::path& path);

// The file name as UTF-8 text, lower-cased in its ASCII letters.
std::string lower_case_name(const std::filesystem::path& filename);

}  // namespace sharpsift
