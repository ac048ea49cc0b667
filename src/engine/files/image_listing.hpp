// Lists the images of an input folder as shots: each listed image with the files that belong to
// it and move with it (its companions).
//
//  - Listed: entries whose lower-cased names end with .png .jpg .jpeg .bmp, and with all_formats
//    also the RAW, HEIF, TIFF and WebP endings (image_formats.hpp); no check is made that an entry
//    is a regular file. Order: as the file system gives the entries.
//  - With recursive, subfolders too, depth first: never through a symbolic link to a folder, never
//    into a hidden folder (a name starting with "."), skipping folders that can't be read. Each
//    folder is read to its end and closed before the walk goes into its subfolders, so the walk
//    holds one folder open whatever the depth. Each image is named by its path relative to the
//    input folder.
//  - Companions are regular files only (a folder or a link named like one is none), in the same
//    folder as their image, and are matched by name: as spelt first, else case-insensitively when
//    only one spelling is there (of IMG.JPG and img.jpg, each takes what is spelt like it, and
//    Img.xmp goes to neither).
//  - A RAW and a JPEG of the same name apart from the ending, in the same folder, are one shot
//    whatever the options: listed once, as the JPEG, with the RAW as a companion, so that a shot is
//    never split. With all_formats a HEIC takes the place of a missing JPEG the same way, and a RAW
//    without such a partner is a shot of its own.
//  - The folder `skip_folder` names (the filtered-images folder) is never listed, nor anything in
//    it, wherever it lies below the input folder (the same folder by fs::equivalent, so another
//    spelling or a link to it is recognised too). When it is the input folder itself it is listed.
//  - With `part`, only the shots whose image falls into that part (run_part.hpp, by the image's
//    path relative to the input folder); a shot is never split, its companions go with it.
//  - Sidecars are companions whatever the options: for an image or paired RAW named NAME.EXT,
//    NAME.EXT.xmp, and for the shot NAME.xmp, NAME.aae and NAME.thm (endings in any case). A
//    sidecar belongs to one shot only: NAME.EXT.xmp to the shot of NAME.EXT; the others to the
//    shot with a paired RAW, else to the first listed shot of that NAME.
//  - On request, what the options left out is counted (ListingOmissions): the RAW, HEIF, TIFF and
//    WebP files of the folders listed when all_formats is off (a RAW that goes with a listed JPEG
//    is listed with it, so not counted), and, when recursive is off, the shots the subfolders
//    would give with recursive on. That count walks the subfolders as the recursive listing does
//    (never through links, never into hidden folders or the skipped folder), reading at most
//    `count_limit` entries; beyond it the count is a lower bound. The top folder is read once.
//
// Thread safety: a pure function of the folder's contents.
#pragma once

#include "engine/files/run_part.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

namespace sharpsift {

struct ListingOptions {
    bool all_formats = false;  // RAW, HEIF, TIFF and WebP files too
    bool recursive = false;    // subfolders too
    std::filesystem::path skip_folder{};  // a folder never listed (empty: none)
    std::optional<RunPart> part{};        // only this part of the shots (empty: all)
};

struct ListedShot {
    std::filesystem::path image;                    // relative to the input folder
    std::vector<std::filesystem::path> companions;  // relative to the input folder, same folder as `image`
};

// What a listing's options left out (all zero when nothing was).
struct ListingOmissions {
    std::size_t other_formats = 0;  // RAW, HEIF, TIFF and WebP files not listed (all_formats off)
    std::size_t in_subfolders = 0;  // shots in the subfolders not walked (recursive off)
    bool subfolders_counted_whole = true;  // false: the count stopped at its limit, a lower bound
    bool any() const { return other_formats > 0 || in_subfolders > 0; }
};

// How many directory entries the count of the subfolders' shots reads at most.
inline constexpr std::size_t SUBFOLDER_COUNT_LIMIT = 50'000;

// Throws std::filesystem::filesystem_error when the input folder itself can't be read. With
// `left_out`, also counts what the options left out there.
std::vector<ListedShot> list_shots(const std::filesystem::path& folder, const ListingOptions& options,
                                   ListingOmissions* left_out = nullptr,
                                   std::size_t count_limit = SUBFOLDER_COUNT_LIMIT);

}  // namespace sharpsift
