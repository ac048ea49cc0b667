// One scored image, as the processor delivers it and the table keeps it. Copied by value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sharpsift {

// What the image's XMP sidecars said when it was scored (files/xmp_sidecar.hpp has the rules).
enum class SidecarVerdict {
    none,      // no decision, or no sidecar
    rejected,  // xmp:Rating -1 or digiKam:PickLabel 1
    kept,      // xmp:Rating 1 or more, or digiKam:PickLabel 3: a filter or a mark leaves it alone
};

// A small picture of an image, for showing it in a list: its grey levels (row-major, one byte a
// pixel; the luma of BT.601, as the metrics see the picture) and, when its colours are known, its
// chroma at a quarter of the resolution each way (the eye reads colour far coarser than
// brightness, and the row shows the picture at 54 x 36): the Cr plane, then the Cb plane, each
// chroma_width() x chroma_height() bytes (full-range YCbCr, 128 for no colour). At 80 x 53, 4,240
// bytes in grey and 560 more in colour.
struct Thumbnail {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> grey{};
    std::vector<std::uint8_t> chroma{};  // empty: grey only

    bool empty() const { return width == 0 || height == 0; }
    int chroma_width() const { return (width + 3) / 4; }
    int chroma_height() const { return (height + 3) / 4; }
    bool has_colour() const {
        return !chroma.empty() && chroma.size() == 2 * static_cast<std::size_t>(chroma_width()) * static_cast<std::size_t>(chroma_height());
    }
    friend bool operator==(const Thumbnail&, const Thumbnail&) = default;
};

// A pixel of a picture at its own size: x from the left, y from the top.
struct PixelPoint {
    int x = 0;
    int y = 0;
    friend bool operator==(const PixelPoint&, const PixelPoint&) = default;
};

// A rectangle of a picture's pixels: columns x .. x + width - 1, rows y .. y + height - 1.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// Where a "focus" score was measured: the deciding region, in the pixels of the picture as it is
// shown (its EXIF orientation applied, as every decoder delivers it to the metrics) at 100 %, and
// that picture's size. The score's tooltip names its centre; the 100 % view opens on it and the
// focus map outlines it (region_in, picture_region.hpp, for a copy of another size).
struct DecidingRegion {
    PixelRect rect{};
    int picture_width = 0;
    int picture_height = 0;

    PixelPoint centre() const { return {rect.x + rect.width / 2, rect.y + rect.height / 2}; }
    friend bool operator==(const DecidingRegion&, const DecidingRegion&) = default;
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
    // The image file's own size and modification time (ns since 1970) before it was scored, or the
    // stamp its cached score was checked against; 0 if unknown.
    std::uintmax_t file_bytes = 0;
    std::int64_t mtime_ns = 0;
    // When the photo was taken, in milliseconds on the camera's clock (decode/capture_time.hpp);
    // none when the file has no EXIF date.
    std::optional<std::int64_t> capture_time_ms{};
    // A perceptual hash of the picture (metrics/frame_signature.hpp), to tell frames of one scene.
    std::optional<std::uint64_t> perceptual_hash{};
    // A small picture of the image, made from the copy that was scored.
    Thumbnail thumbnail{};
    // The size of the picture that was scored, upright (its EXIF orientation applied), in pixels;
    // 0 when unknown (a score cached before the cache kept it).
    int picture_width = 0;
    int picture_height = 0;
    // "focus": where the score was measured (the deciding region in the picture as shown), also
    // when the score comes from the cache; none for the other metrics and a picture without edges.
    std::optional<DecidingRegion> crispest{};

    friend bool operator==(const ImageRecord&, const ImageRecord&) = default;
};

}  // namespace sharpsift
