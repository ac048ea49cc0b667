// One scored image, as the processor delivers it and the table keeps it. Copied by value.
#pragma once

#include <filesystem>
#include <string>

namespace sharpsift {

struct ImageRecord {
    std::string image_name;                // the file name as listed in the folder (UTF-8)
    std::filesystem::path image_path;      // the input folder joined with the file name
    double blurriness = 0.0;               // the metric's score

    friend bool operator==(const ImageRecord&, const ImageRecord&) = default;
};

}  // namespace sharpsift
