// Generated test fixtures: images, folders and files the tests make themselves.
#include "support/fixtures.hpp"
#include "engine/decode/image_file.hpp"
#include "engine/metrics/frame_signature.hpp"

#include <libexif/exif-data.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <random>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <stdexcept>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace sharpsift::test {

namespace fs = std::filesystem;

namespace {

// Every test program (and every program a test starts) keeps its score cache in a folder of its
// own under the temporary folder, never in the user's cache folder: set before main runs, removed
// when the program ends.
struct TestCacheHome {
    fs::path folder;
    TestCacheHome() {
        // Two random draws name the folder, so programs running at once get different ones. The
        // folder is only named here, not created. On systems with setenv, the last argument 1
        // replaces a value already in the environment, and programs started later inherit the new
        // one.
        std::random_device entropy;
        folder = fs::temp_directory_path() / ("sharpsift-test-cache-" + std::to_string(entropy()) + std::to_string(entropy()));
#ifdef _WIN32
        _putenv_s("XDG_CACHE_HOME", folder.string().c_str());
        _putenv_s("LOCALAPPDATA", folder.string().c_str());
#else
        ::setenv("XDG_CACHE_HOME", folder.c_str(), 1);
#endif
    }
    // A destructor must not throw, so errors go into ec. A folder that was never created is no
    // error for remove_all.
    ~TestCacheHome() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    // A copy's destructor would delete the folder while the original still uses it.
    TestCacheHome(const TestCacheHome&) = delete;
    TestCacheHome& operator=(const TestCacheHome&) = delete;
};
// The object itself does the work: its constructor runs during static initialisation and its
// destructor at normal program exit. A program that aborts skips the destructor and leaves its
// folder behind.
const TestCacheHome test_cache_home;

// The random part tells processes apart and the counter tells calls within one process apart.
// std::hex applies to the counter too, so the eleventh call ends in "-a".
std::string unique_suffix() {
    static std::atomic<unsigned> counter{0};
    static std::random_device entropy;
    std::ostringstream out;
    out << std::hex << entropy() << entropy() << '-' << counter++;
    return out.str();
}

// xorshift32: tiny, fully defined, identical everywhere.
struct XorShift {
    // Must not be zero, because the shifts and XORs turn zero into zero forever. The callers here
    // add 1 or 7 to the scaled seed, so that seed 0 also works.
    std::uint32_t state;
    // The new state is also the result, and bits shifted past the 32nd are dropped. From state 1
    // the steps give 8193, 8193 again (the right shift yields 0) and then 270369.
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};
}  // namespace

TempDir::TempDir(const std::string& tag) : TempDir(fs::temp_directory_path(), tag) {}

// Missing ancestors of parent are made as well. They stay behind afterwards, because the
// destructor removes path_ only.
TempDir::TempDir(const fs::path& parent, const std::string& tag) {
    fs::create_directories(parent);
    // create_directory reports whether it made the folder: tests running in parallel processes
    // never share one.
    do {
        // Each round draws a new suffix, so a name that is taken costs one more try. A real
        // failure, such as a parent without write permission, throws from create_directory and
        // doesn't loop.
        path_ = parent / ("sharpsift-" + tag + "-" + unique_suffix());
    } while (!fs::create_directory(path_));
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore permissions a test may have taken away, then remove.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator opens a folder only when it is incremented, so the owner's rights are back
        // on a folder before the walk descends into it.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // Runs even if the walk above stopped early, and again reports through ec because a destructor
    // must not throw.
    fs::remove_all(path_, ec);
}

// The first row sets the width, so at least one row is needed. {{0, 255}, {10, 20}} gives a 2 x 2
// image.
cv::Mat grey_bgr(std::initializer_list<std::initializer_list<int>> rows) {
    const int h = static_cast<int>(rows.size());
    const int w = static_cast<int>(rows.begin()->size());
    cv::Mat image(h, w, CV_8UC3);
    int y = 0;
    for (const auto& row : rows) {
        // Checked before the row is written, because a longer row would make at() write outside
        // the image.
        if (static_cast<int>(row.size()) != w) throw std::invalid_argument("ragged fixture");
        int x = 0;
        for (int v : row) {
            // The cast keeps the low eight bits, so values must lie in 0 to 255: 256 would be
            // stored as 0.
            image.at<cv::Vec3b>(y, x++) = cv::Vec3b(static_cast<uchar>(v), static_cast<uchar>(v), static_cast<uchar>(v));
        }
        ++y;
    }
    return image;
}

// Unlike grey_bgr, an out-of-range value is clamped here, because OpenCV saturates a Scalar: 300
// becomes 255.
cv::Mat uniform_bgr(int rows, int cols, int value) {
    return cv::Mat(rows, cols, CV_8UC3, cv::Scalar::all(value));
}

// Pixels take their draws row by row, so another width moves every later row to other draws. The
// same seed therefore doesn't give a cropped or scaled version of the same noise.
cv::Mat noise_grey(int rows, int cols, std::uint32_t seed) {
    // Multiplying by an odd number modulo 2^32 maps different seeds to different states. The added
    // 1 gives seed 0 the state 1.
    XorShift rng{seed * 2654435761u + 1u};
    cv::Mat grey(rows, cols, CV_8UC1);
    for (int y = 0; y < rows; ++y) {
        // The top byte of each draw becomes the pixel. With seed 0 the first draw is 270369, or
        // 0x00042021, so the first pixel is 0.
        for (int x = 0; x < cols; ++x) grey.at<uchar>(y, x) = static_cast<uchar>(rng.next() >> 24);
    }
    return grey;
}

cv::Mat noise_bgr_grey(int rows, int cols, std::uint32_t seed) {
    cv::Mat bgr;
    cv::cvtColor(noise_grey(rows, cols, seed), bgr, cv::COLOR_GRAY2BGR);
    return bgr;
}

// Blue, green and red come from seed, seed + 101 and seed + 202. Two images whose seeds differ by
// 101 therefore share planes: green of seed 1 equals blue of seed 102.
cv::Mat noise_colour(int rows, int cols, std::uint32_t seed) {
    std::vector<cv::Mat> channels{noise_grey(rows, cols, seed), noise_grey(rows, cols, seed + 101),
                                  noise_grey(rows, cols, seed + 202)};
    cv::Mat bgr;
    cv::merge(channels, bgr);
    return bgr;
}

// Each shape uses exactly four draws, in the order level, x, y, size, and none depends on the
// frame size. Changing that order or number changes the scene of every seed, while a larger count
// only draws more shapes over the same first ones.
cv::Mat shapes_grey(int rows, int cols, std::uint32_t seed, int count, double max_size) {
    XorShift rng{seed * 2246822519u + 7u};
    // 24 random bits divided by 2^24 give a value from 0 up to but not including 1, which a double
    // holds exactly.
    auto unit = [&] { return static_cast<double>(rng.next() >> 8) / static_cast<double>(1u << 24); };
    cv::Mat grey(rows, cols, CV_8UC1, cv::Scalar(128));
    constexpr int SHIFT = 4;  // sub-pixel bits of the drawing coordinates
    auto at = [&](double fx, double fy) {
        // OpenCV reads these coordinates as fixed point with SHIFT fraction bits. fx = 0.5 in 560
        // columns gives 0.5 * 560 * 16 = 4480, which is pixel 280.
        return cv::Point(static_cast<int>(fx * cols * (1 << SHIFT)), static_cast<int>(fy * rows * (1 << SHIFT)));
    };
    for (int i = 0; i < count; ++i) {
        // Levels run from 20 to just under 235, on a background of 128.
        const cv::Scalar level(20 + unit() * 215);
        // Declarators are evaluated from left to right, which fixes the order of these draws on
        // every compiler. The size lies between 15% and 100% of max_size: 0.021 to 0.14 for 0.14.
        const double x = unit(), y = unit(), size = max_size * (0.15 + 0.85 * unit());
        if (i % 2 == 0) {
            // The radius is a share of the shorter side, so discs stay round: size 0.1 in a 400 x
            // 560 frame gives a radius of 40 pixels.
            const int radius = static_cast<int>(size * std::min(rows, cols) * (1 << SHIFT));
            cv::circle(grey, at(x, y), radius, level, cv::FILLED, cv::LINE_AA, SHIFT);
        } else {
            // The corners go round the outline in order, as fillConvexPoly expects. Those beyond
            // the right or bottom edge are clipped by OpenCV.
            std::vector<cv::Point> corners{at(x, y), at(x + size, y), at(x + size, y + size * 0.7), at(x, y + size * 0.7)};
            cv::fillConvexPoly(grey, corners, level, cv::LINE_AA, SHIFT);
        }
    }
    return grey;
}

cv::Mat to_grey(const cv::Mat& bgr) {
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

cv::Mat gaussian_blurred(const cv::Mat& image, double sigma) {
    cv::Mat out;
    cv::GaussianBlur(image, out, cv::Size(0, 0), sigma);
    return out;
}

// The extension is lower-cased for the encoder alone, and the file keeps its name. Encoding
// finishes before write_bytes opens the file, so a failed encode leaves an existing file as it
// was.
void write_image(const fs::path& path, const cv::Mat& image) {
    std::string extension = path.extension().string();
    // tolower is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    write_bytes(path, encode(extension, image));
}

// A false result becomes a std::runtime_error, while an exception thrown by OpenCV itself passes
// through unchanged.
std::vector<std::uint8_t> encode(const std::string& extension, const cv::Mat& image, const std::vector<int>& params) {
    std::vector<std::uint8_t> bytes;
    if (!cv::imencode(extension, image, bytes, params)) throw std::runtime_error("cannot encode " + extension);
    return bytes;
}

// The number isn't padded, so as text "img10.jpg" sorts before "img2.jpg".
std::string numbered(std::string_view prefix, int i, std::string_view extension) {
    std::string name(prefix);
    name.append(std::to_string(i)).append(extension);
    return name;
}

// The score and time are taken as given and path is not opened. Only the hash and thumbnail are
// worked out from the pixels.
ImageRecord frame_record(const fs::path& path, const cv::Mat& bgr, std::optional<std::int64_t> time_ms, double score) {
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    FrameSignature signature = frame_signature(grey);
    ImageRecord record{path.filename().string(), path, score};
    record.capture_time_ms = time_ms;
    record.perceptual_hash = signature.perceptual_hash;
    record.thumbnail = std::move(signature.thumbnail);
    return record;
}

// Adds up the sizes first so that the result is allocated once, then copies each part at a running
// offset.
std::vector<std::uint8_t> concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::size_t total = 0;
    for (const auto& part : parts) total += part.size();
    std::vector<std::uint8_t> out(total);
    std::size_t at = 0;
    for (const auto& part : parts) {
        // An empty span may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!part.empty()) std::memcpy(out.data() + at, part.data(), part.size());
        at += part.size();
    }
    return out;
}

// The payload is 6 + 8 + 2 + 12 + 4 = 32 bytes. "II" means low byte first, so the orientation
// stands in the first byte of the four-byte value field. The value isn't range-checked.
std::vector<std::uint8_t> with_exif_orientation(const std::vector<std::uint8_t>& jpeg, std::uint8_t orientation) {
    const std::vector<std::uint8_t> payload{'E', 'x', 'i', 'f', 0, 0,                     // EXIF header
                        'I', 'I', 42, 0, 8, 0, 0, 0,                  // TIFF header, IFD at 8
                        1, 0,                                         // one entry
                        0x12, 0x01, 3, 0, 1, 0, 0, 0, orientation, 0, 0, 0,  // SHORT 0x0112
                        0, 0, 0, 0};                                  // no next IFD
    return with_app1(jpeg, payload);
}

std::vector<std::uint8_t> with_app1(const std::vector<std::uint8_t>& jpeg, const std::vector<std::uint8_t>& payload) {
    // The length field counts its own two bytes but not the marker: a payload of 32 bytes gives
    // 34, written 00 22. With 16 bits for it, the payload may have at most 65533 bytes.
    const auto length = static_cast<std::uint16_t>(payload.size() + 2);
    const std::vector<std::uint8_t> marker{0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)};
    const std::span<const std::uint8_t> all(jpeg);
    // The two-byte start marker must stay first, so the JPEG is split behind it. It must hold at
    // least those two bytes.
    return concat({all.first(2), marker, payload, all.subspan(2)});
}

namespace {

void add_ascii_tag(ExifData* data, ExifIfd ifd, ExifTag tag, const std::string& text) {
    ExifMem* mem = exif_mem_new_default();
    ExifEntry* entry = exif_entry_new_mem(mem);
    // EXIF counts the closing zero of ASCII text, so "2024:05:18 10:15:00" with its 19 characters
    // is stored as 20 bytes. The memory comes from the entry's own allocator, which later frees
    // it.
    entry->data = static_cast<unsigned char*>(exif_mem_alloc(mem, static_cast<ExifLong>(text.size() + 1)));
    std::memcpy(entry->data, text.c_str(), text.size() + 1);
    entry->size = static_cast<unsigned int>(text.size() + 1);
    entry->components = entry->size;
    entry->tag = tag;
    entry->format = EXIF_FORMAT_ASCII;
    exif_content_add_entry(data->ifd[ifd], entry);
    // The IFD took its own reference when the entry was added, so dropping this one leaves the
    // entry alive until data is released.
    exif_entry_unref(entry);
    exif_mem_unref(mem);
}

}  // namespace

std::vector<std::uint8_t> exif_capture_payload(const std::string& date_time, const std::string& sub_second, bool ifd0_only) {
    ExifData* data = exif_data_new();
    // This option lets libexif change tags to suit the EXIF specification. With it off, the tags
    // stay as the test gave them.
    exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_set_byte_order(data, EXIF_BYTE_ORDER_INTEL);
    if (ifd0_only) {
        // sub_second is ignored in this branch.
        add_ascii_tag(data, EXIF_IFD_0, EXIF_TAG_DATE_TIME, date_time);
    } else {
        add_ascii_tag(data, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, date_time);
        if (!sub_second.empty()) add_ascii_tag(data, EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME_ORIGINAL, sub_second);
    }
    unsigned char* bytes = nullptr;
    unsigned int size = 0;
    exif_data_save_data(data, &bytes, &size);
    // Released before the check below, so that the throw leaks nothing.
    exif_data_unref(data);
    if (bytes == nullptr) throw std::runtime_error("libexif wrote no EXIF data");
    std::vector<std::uint8_t> payload(bytes, bytes + size);
    // libexif's default allocator uses the C heap, and the caller of exif_data_save_data owns the
    // buffer.
    std::free(bytes);
    return payload;
}

std::vector<std::uint8_t> jpeg_taken_at(const cv::Mat& image, std::int64_t ms) {
    const std::int64_t seconds = ms / 1000;
    char date[32];
    // The 15 minutes of 10:15 are added before splitting into hours and minutes. ms = 2705250
    // gives 2705 seconds, 15 + 45 = 60 minutes, and so 11:00:05. The date never advances, so ms
    // must be at least 0 and below 49500000, where the hour would reach 24.
    std::snprintf(date, sizeof date, "2024:05:18 %02d:%02d:%02d", static_cast<int>(10 + (15 + seconds / 60) / 60),
                  static_cast<int>((15 + seconds / 60) % 60), static_cast<int>(seconds % 60));
    char sub_second[8];
    // The digits are a decimal fraction of a second, so the padding matters: 5 ms must be "005",
    // as "5" would mean half a second.
    std::snprintf(sub_second, sizeof sub_second, "%03d", static_cast<int>(ms % 1000));
    return with_app1(encode(".jpg", image), exif_capture_payload(date, sub_second));
}

cv::Mat burst_frame(std::uint32_t seed, int index, double sigma) {
    // The scene is 80 pixels larger than the window each way. The shift of 3 per frame uses up the
    // width first, so index may run from 0 to 26; 27 would need 561 columns.
    const cv::Mat scene = shapes_grey(400, 560, seed);
    // Without the clone, the blur would read scene pixels beyond the window's edges and write its
    // result into the scene.
    cv::Mat window = scene(cv::Rect(3 * index, 2 * index, 480, 320)).clone();
    // With sigma 0 OpenCV couldn't derive a kernel size, so a sharp frame skips the call.
    if (sigma > 0) cv::GaussianBlur(window, window, cv::Size(), sigma);
    cv::Mat bgr;
    cv::cvtColor(window, bgr, cv::COLOR_GRAY2BGR);
    return bgr;
}

namespace {

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is applied only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Overwrites in place, highest byte first: 500 with size 2 writes 01 F4. The bytes must already
// exist, since the index isn't checked.
void put_be(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
}

std::optional<std::uint64_t> proc_field(const char* file, std::string_view field, std::uint64_t unit) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        // Matches only at the start of the line. stoull skips the blanks and stops at the unit, so
        // "VmHWM: 20480 kB" with unit 1024 gives 20971520. A file that can't be opened yields no
        // lines and so nullopt.
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) * unit;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> png_claiming(std::vector<std::uint8_t> png, std::uint32_t width, std::uint32_t height) {
    put_be(png, 16, width, 4);                          // IHDR width
    put_be(png, 20, height, 4);                         // IHDR height
    // Comes last because the checksum covers both sizes. It starts at the type at offset 12 and
    // spans 4 bytes of type and 13 of data, which puts the stored checksum at 29. The PNG must
    // reach at least 33 bytes.
    put_be(png, 29, crc32(png.data() + 12, 17), 4);     // IHDR checksum over its type and data
    return png;
}

std::vector<std::uint8_t> jpeg_claiming(std::vector<std::uint8_t> jpeg, std::uint16_t width, std::uint16_t height) {
    // Walk the segments to the frame header (SOF0, SOF1 or SOF2): length, precision, height, width.
    for (std::size_t at = 2; at + 9 < jpeg.size();) {
        if (jpeg[at] != 0xFF) throw std::invalid_argument("jpeg_claiming: not at a marker");
        const std::uint8_t marker = jpeg[at + 1];
        const std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            put_be(jpeg, at + 5, height, 2);
            put_be(jpeg, at + 7, width, 2);
            return jpeg;
        }
        // The length includes its own two bytes but not the two of the marker: a segment at 2 with
        // length 16 is followed by one at 20.
        at += 2 + length;
    }
    throw std::invalid_argument("jpeg_claiming: no frame header");
}

std::vector<std::uint8_t> jpeg_with_scans(const std::vector<std::uint8_t>& progressive, std::size_t scans) {
    // Walk the segments; a scan (SOS) runs to the next marker that is not stuffing or a restart.
    std::size_t last_scan = 0, scan_end = 0, count = 0;
    for (std::size_t at = 2; at + 4 <= progressive.size();) {
        if (progressive[at] != 0xFF) throw std::invalid_argument("jpeg_with_scans: not at a marker");
        const std::uint8_t marker = progressive[at + 1];
        // The end marker has no length field, so the walk must stop before reading one.
        if (marker == 0xD9) break;
        const std::size_t length = (std::size_t{progressive[at + 2]} << 8) | progressive[at + 3];
        std::size_t next = at + 2 + length;
        if (marker == 0xDA) {
            // The length of a scan segment covers only its header, and the compressed data behind
            // it has no length. FF 00 is a data byte FF, and FF D0 to FF D7 are restart markers,
            // so neither ends the scan.
            while (next + 1 < progressive.size() &&
                   !(progressive[next] == 0xFF && progressive[next + 1] != 0x00 &&
                     !(progressive[next + 1] >= 0xD0 && progressive[next + 1] <= 0xD7))) {
                ++next;
            }
            // The copied range starts at the scan marker. Huffman tables defined earlier stay in
            // force in a JPEG, so the repeats need no tables of their own.
            last_scan = at;
            scan_end = next;
            ++count;
        }
        at = next;
    }
    // Scans can only be added: with 10 in the file, asking for 12 appends two copies, 10 appends
    // none, and 9 throws.
    if (count == 0 || scans < count) throw std::invalid_argument("jpeg_with_scans: fewer scans than the file has");
    std::vector<std::uint8_t> out(progressive.begin(), progressive.begin() + static_cast<std::ptrdiff_t>(scan_end));
    out.reserve(out.size() + (scans - count) * (scan_end - last_scan) + 2);
    for (std::size_t i = count; i < scans; ++i) {
        out.insert(out.end(), progressive.begin() + static_cast<std::ptrdiff_t>(last_scan),
                   progressive.begin() + static_cast<std::ptrdiff_t>(scan_end));
    }
    // The output was cut at the end of the last scan, so the end marker is written anew.
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

std::string read_error(ImageFileReader& reader, const fs::path& path) {
    try {
        reader.read_grey(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    } catch (const std::exception& e) {
        // ADD_FAILURE marks the test as failed but doesn't stop it, so a string is still returned.
        ADD_FAILURE() << path.filename().string() << ": not a std::runtime_error: " << e.what();
        return std::string("(wrong exception: ") + e.what() + ")";
    }
    return "(no error)";
}

bool make_fifo(const fs::path& path) {
#ifdef _WIN32
    (void)path;
    return false;
#else
    // Also false when something already exists at path, since mkfifo doesn't replace it.
    return ::mkfifo(path.c_str(), 0644) == 0;
#endif
}

bool permissions_apply() {
#ifdef _WIN32
    return false;
#else
    // The effective user is asked, as that is the one file access is checked against.
    return ::geteuid() != 0;
#endif
}

// The kernel gives this in kB, hence the factor 1024. It is a high-water mark and doesn't fall
// when memory is freed, so a later step shows only if it exceeds the earlier peak.
std::optional<std::uint64_t> peak_resident_bytes() { return proc_field("/proc/self/status", "VmHWM:", 1024); }

// A running total, so a test compares two readings. Reading the /proc file adds to it as well.
std::optional<std::uint64_t> bytes_read_so_far() { return proc_field("/proc/self/io", "rchar:", 1); }

std::optional<std::size_t> thread_count() {
    std::error_code ec;
    std::size_t count = 0;
    for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++count;
    // A walk that broke off gives nullopt, not a partial count.
    if (ec || count == 0) return std::nullopt;
    return count;
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Catches a failed open too, because writing to a stream that failed to open leaves it failed.
    // The parent folder must already exist.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_text(const fs::path& path, const std::string& text) {
    // Goes through the binary writer, so line ends aren't translated on Windows.
    write_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// A file that can't be opened gives an empty vector, just like an empty file.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const fs::path& path) {
    const auto bytes = read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

::testing::AssertionResult close_relative(double actual, double expected, double relative,
                                          double absolute) {
    const double diff = std::abs(actual - expected);
    // The absolute test covers an expected value of 0, where the relative one would demand an
    // exact match. With expected 200 and relative 0.01, 201 passes and 203 fails. A NaN fails both
    // comparisons and so is reported.
    if (diff <= absolute || diff <= relative * std::abs(expected)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::setprecision(17) << actual << " differs from "
                                         << expected << " by " << diff / std::abs(expected)
                                         << " relative";
}

}  // namespace sharpsift::test
