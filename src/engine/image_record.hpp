// One scored image, as the processor delivers it and the table keeps it. Copied by value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sharpsift {

// What the image's XMP sidecars said when it was scored (files/xmp_sidecar.hpp has the rules).
enum class SidecarVerdict {
    none,      // no decision, or no sidecar
    rejected,  // xmp:Rating -1 or digiKam:PickLabel 1
    kept,      // xmp:Rating 1 or more, or digiKam:PickLabel 3: a filter or a mark leaves it alone
};

struct ImageRecord {
    std::string image_name;                // the file name as listed in the folder (UTF-8); with
                                           // subfolders, the path relative to the input folder
    std::filesystem::path image_path;      // the input folder joined with the file name
    double blurriness = 0.0;               // the metric's score
    // Files of the same shot that move with the image (paired RAW, sidecars), in its folder.
    std::vector<std::filesystem::path> companions{};
    // Bytes the shot's files (the image and its companions) took when it was scored; 0 if unknown.
    std::uintmax_t size_bytes = 0;
    SidecarVerdict sidecar = SidecarVerdict::none;

    friend bool operator==(const ImageRecord&, const ImageRecord&) = default;
};

}  // namespace sharpsift
