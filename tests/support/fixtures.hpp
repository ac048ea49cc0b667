// Small deterministic images and throw-away folders for the tests.
#pragma once

#include "engine/image_record.hpp"

#include <gtest/gtest.h>
#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sharpsift {
class ImageFileReader;
}

namespace sharpsift::test {

// A folder under the system's temporary folder, removed with everything in it at destruction.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "test");
    explicit TempDir(const std::filesystem::path& parent, const std::string& tag);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A BGR image whose three channels hold the same grey value, so its grey conversion is exact.
cv::Mat grey_bgr(std::initializer_list<std::initializer_list<int>> rows);
cv::Mat uniform_bgr(int rows, int cols, int value);
// Deterministic noise (its own generator, not std:: distributions, so every platform agrees).
cv::Mat noise_grey(int rows, int cols, std::uint32_t seed);
cv::Mat noise_bgr_grey(int rows, int cols, std::uint32_t seed);  // noise_grey in three channels
cv::Mat noise_colour(int rows, int cols, std::uint32_t seed);    // independent channels

cv::Mat to_grey(const cv::Mat& bgr);
// OpenCV's Gaussian blur of `sigma`, the kernel size taken from sigma: a defocused copy.
cv::Mat gaussian_blurred(const cv::Mat& image, double sigma);

// A sharp synthetic scene in grey: `count` filled discs and rectangles of random grey levels
// with anti-aliased edges, up to `max_size` of the frame across, placed relative to the frame,
// so that the same seed draws the same scene at any size.
cv::Mat shapes_grey(int rows, int cols, std::uint32_t seed, int count = 60, double max_size = 0.14);

void write_image(const std::filesystem::path& path, const cv::Mat& image);
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
void write_text(const std::filesystem::path& path, const std::string& text);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);  // the file's bytes as they are
// The image as a file of the format `extension` names (".png"), with OpenCV's encoder `params`.
std::vector<std::uint8_t> encode(const std::string& extension, const cv::Mat& image,
                                 const std::vector<int>& params = {});
// "prefix{i}{extension}", for numbered fixture files.
std::string numbered(std::string_view prefix, int i, std::string_view extension);

// A JPEG with an APP1 segment holding an EXIF block with one tag: Orientation = `orientation`
// (6: stored sideways, to be turned a quarter clockwise).
std::vector<std::uint8_t> with_exif_orientation(const std::vector<std::uint8_t>& jpeg, std::uint8_t orientation);
// The JPEG with an APP1 segment holding `payload` right after its start marker.
std::vector<std::uint8_t> with_app1(const std::vector<std::uint8_t>& jpeg, const std::vector<std::uint8_t>& payload);

// An EXIF APP1 payload ("Exif\0\0" and a little-endian TIFF block), written with libexif, holding
// DateTimeOriginal (IFD Exif) and SubSecTimeOriginal (when not empty), or with `ifd0_only` the
// date as DateTime in IFD0 alone.
std::vector<std::uint8_t> exif_capture_payload(const std::string& date_time, const std::string& sub_second,
                                               bool ifd0_only = false);

// A JPEG of `image` taken at `ms` milliseconds after 2024-05-18 10:15:00 (EXIF DateTimeOriginal
// and SubSecTimeOriginal, three digits).
std::vector<std::uint8_t> jpeg_taken_at(const cv::Mat& image, std::int64_t ms);

// Frame `index` of a generated burst: a 480 x 320 window of scene `seed` (shapes_grey, in three
// channels), moved 3 px right and 2 px down per frame, blurred by Gaussian `sigma` (0: sharp).
cv::Mat burst_frame(std::uint32_t seed, int index, double sigma);

// Files that claim more than they hold: the same bytes with the size in the header replaced, as
// a decompression bomb or a damaged file would have it. The PNG's header checksum is made right.
std::vector<std::uint8_t> png_claiming(std::vector<std::uint8_t> png, std::uint32_t width, std::uint32_t height);
std::vector<std::uint8_t> jpeg_claiming(std::vector<std::uint8_t> jpeg, std::uint16_t width, std::uint16_t height);

// A progressive JPEG with `scans` scans in all: the encoded `progressive` JPEG's last scan (a
// refinement pass over the whole image) repeated before its end marker, as a hostile file has it.
std::vector<std::uint8_t> jpeg_with_scans(const std::vector<std::uint8_t>& progressive, std::size_t scans);

// The reason the reader gives for refusing the file: the message of the std::runtime_error that
// read_grey throws, or "(no error)". Any other exception is a failure of the calling test.
std::string read_error(ImageFileReader& reader, const std::filesystem::path& path);

// Creates a named pipe (FIFO); false where the system has none.
bool make_fifo(const std::filesystem::path& path);

// Whether file permissions bind this process: false for root (or an administrator), whom they
// don't stop, and where the system has no POSIX permissions.
bool permissions_apply();

// What the running process has done so far, from /proc/self; nullopt where that isn't available.
std::optional<std::uint64_t> peak_resident_bytes();   // VmHWM
std::optional<std::uint64_t> bytes_read_so_far();     // rchar: bytes asked of read() and its kin
std::optional<std::size_t> thread_count();            // entries of /proc/self/task

// A record of `path` as the processor delivers it for the frame `bgr`: its score, capture time,
// perceptual hash and thumbnail (so that records group into bursts as scored ones do).
ImageRecord frame_record(const std::filesystem::path& path, const cv::Mat& bgr, std::optional<std::int64_t> time_ms,
                         double score);

// The byte strings one after another.
std::vector<std::uint8_t> concat(std::initializer_list<std::span<const std::uint8_t>> parts);

// Relative difference, treating values within `absolute` of each other as equal.
::testing::AssertionResult close_relative(double actual, double expected, double relative,
                                          double absolute = 1e-12);

}  // namespace sharpsift::test
