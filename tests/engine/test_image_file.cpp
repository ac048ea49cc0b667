// Tests of ImageFileReader: file checks, pixel limit, decoding to grey.
#include "support/fixtures.hpp"
#include "engine/cancellation.hpp"
#include "engine/decode/image_file.hpp"
#include "engine/decode/jpeg_decoder.hpp"
#include "engine/platform/platform.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <csetjmp>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>

namespace sharpsift {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A JPEG with another whole JPEG (a thumbnail) inside an APP1 segment, as cameras write them.
Bytes with_embedded_thumbnail(const Bytes& jpeg, const Bytes& thumbnail) {
    const auto length = static_cast<std::uint16_t>(thumbnail.size() + 6 + 2);
    const Bytes header{0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF),
                       'E', 'x', 'i', 'f', 0, 0};
    const std::span<const std::uint8_t> all(jpeg);
    return test::concat({all.first(2), header, thumbnail, all.subspan(2)});
}

Bytes prefix(const Bytes& bytes, double fraction) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * fraction));
}

TEST(TruncatedJpeg, DetectsFilesEndingBeforeTheEndOfImageMarker) {
    const Bytes jpeg = test::encode(".jpg", test::noise_colour(64, 48, 1));
    const Bytes thumbnail = test::encode(".jpg", test::noise_colour(8, 8, 2));
    const Bytes with_thumbnail = with_embedded_thumbnail(jpeg, thumbnail);
    // Data after the end marker, like a phone's motion photo.
    const Bytes extra{0x00, 0x00, 0x00, 0x18, 'f', 't', 'y', 'p', 0xFF, 0xDA};
    const Bytes trailing = test::concat({jpeg, extra});

    struct Case {
        const char* description;
        Bytes bytes;
        bool truncated;
    };
    const std::vector<Case> cases{
        {"complete", jpeg, false},
        {"trailing data after the end", trailing, false},
        {"complete with thumbnail", with_thumbnail, false},
        {"cut in the entropy data", prefix(jpeg, 0.6), true},
        {"cut in the headers", prefix(jpeg, 0.05), true},
        {"only the end marker missing", Bytes(jpeg.begin(), jpeg.end() - 2), true},
        {"cut after the thumbnail", prefix(with_thumbnail, 0.8), true},
        {"not a JPEG", test::encode(".png", test::noise_colour(8, 8, 3)), false},
        {"SOI only", Bytes{0xFF, 0xD8}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_truncated_jpeg(c.bytes), c.truncated) << c.description;
    }
}

class ReaderErrors : public ::testing::Test {
protected:
    test::TempDir dir{"reader"};
    ImageFileReader reader;
};

// Each scan of a progressive JPEG is a pass over the whole image: a file of thousands of tiny scans
// costs minutes. Up to MAX_JPEG_SCANS a file decodes; past it, it fails with one line, whichever
// way it is read (grey, colour for the preview, reduced).
TEST_F(ReaderErrors, AJpegWithTooManyScansIsRefused) {
    const Bytes progressive = test::encode(".jpg", test::noise_colour(48, 64, 5), {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    EXPECT_EQ(jpeg_scan_count(progressive), 10u);  // libjpeg's simple progression for three components
    EXPECT_EQ(jpeg_scan_count(test::encode(".jpg", test::noise_colour(48, 64, 5))), 1u);  // baseline

    const fs::path at_limit = dir / "at-limit.jpg";
    const fs::path over = dir / "scan-bomb.jpg";
    test::write_bytes(at_limit, test::jpeg_with_scans(progressive, MAX_JPEG_SCANS));
    test::write_bytes(over, test::jpeg_with_scans(progressive, MAX_JPEG_SCANS + 1));
    EXPECT_EQ(jpeg_scan_count(test::read_bytes(over)), MAX_JPEG_SCANS + 1);

    EXPECT_EQ(test::read_error(reader, at_limit), "(no error)");
    EXPECT_EQ(reader.read_colour(at_limit).size(), cv::Size(64, 48));
    EXPECT_EQ(test::read_error(reader, over), too_many_scans_text());
    EXPECT_NE(too_many_scans_text().find("more than 1000 scans"), std::string::npos) << too_many_scans_text();
    try {
        reader.read_colour(over);
        ADD_FAILURE() << "read in colour";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), too_many_scans_text());
    }
    try {
        reader.open(over, 16);
        reader.decode_grey();
        ADD_FAILURE() << "read reduced";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), too_many_scans_text());
    }
}

TEST_F(ReaderErrors, EachBadFileGivesAReadableReason) {
    const Bytes png = test::encode(".png", test::noise_colour(40, 40, 4));
    const Bytes jpeg = test::encode(".jpg", test::noise_colour(40, 40, 5));
    test::write_bytes(dir / "empty.jpg", {});
    test::write_text(dir / "text.png", "this is not an image\n");
    test::write_bytes(dir / "cut.png", prefix(png, 0.5));
    test::write_bytes(dir / "cut.jpg", prefix(jpeg, 0.5));
    fs::create_directory(dir / "folder.jpg");
    test::write_bytes(dir / "no-image.jpg", {0xFF, 0xD8, 0xFF, 0xD9});  // start and end marker only
    test::write_bytes(dir / "ppm-inside.png", test::encode(".ppm", test::noise_colour(8, 8, 4)));  // size unknown before decoding

    struct Case {
        const char* name;
        const char* reason;
    };
    for (const auto& c : {Case{"missing.jpg", "does not exist"}, Case{"folder.jpg", "is a folder"},
                          Case{"empty.jpg", "empty file"}, Case{"text.png", "not a readable image"},
                          Case{"cut.png", "not a readable image"}, Case{"cut.jpg", "truncated JPEG"},
                          Case{"no-image.jpg", "not a readable image"}, Case{"ppm-inside.png", "not a readable image"}}) {
        const std::string error = test::read_error(reader, dir / c.name);
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
    }
}

TEST_F(ReaderErrors, ImageTooLargeForOpenCvIsAnErrorNotACrash) {
    // A valid PNG header announcing 100000 x 100000 pixels, far beyond OpenCV's limit.
    const Bytes png = test::png_claiming(test::encode(".png", test::noise_colour(2, 2, 6)), 100000, 100000);
    test::write_bytes(dir / "huge.png", png);
    // With no pixel limit of our own, OpenCV's own limit is what refuses it.
    ImageFileReader unlimited({.max_pixels = std::uint64_t{1} << 40});
    const std::string error = test::read_error(unlimited, dir / "huge.png");
    EXPECT_TRUE(error.starts_with("not a readable image")) << error;
}

// The decode buffer is reused from one image to the next, but a file that fails to decode must
// never hand back the previous picture.
TEST(Reader, ReusesItsBufferWithoutLeakingThePreviousImage) {
    test::TempDir dir("reuse");
    test::write_image(dir / "a.png", test::noise_colour(64, 48, 1));
    test::write_image(dir / "b.jpg", test::noise_colour(64, 48, 2));
    test::write_text(dir / "bad.png", "garbage");

    ImageFileReader reader;
    const uchar* first_buffer = reader.read_grey(dir / "a.png").data;
    EXPECT_THROW(reader.read_grey(dir / "bad.png"), std::runtime_error);
    const cv::Mat& b = reader.read_grey(dir / "b.jpg");
    EXPECT_EQ(b.data, first_buffer);
    EXPECT_EQ(cv::norm(b, test::to_grey(cv::imread((dir / "b.jpg").string())), cv::NORM_INF), 0.0);
}

// How a JPEG is written by libjpeg in the tests below.
struct JpegWriting {
    int h = 2, v = 2;              // luma sampling: 2, 2 is 4:2:0; 2, 1 is 4:2:2; 1, 1 is 4:4:4
    bool cmyk = false;             // four components, from the BGR picture plus a black channel
    bool component_scans = false;  // baseline, but each component in a scan of its own
};

Bytes encode_with_libjpeg(const cv::Mat& bgr, const JpegWriting& how) {
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(bgr.cols);
    info.image_height = static_cast<JDIMENSION>(bgr.rows);
    cv::Mat rows = bgr;
    if (how.cmyk) {
        // C, M, Y as the inverted channels and K = 40, stored inverted as Adobe writes them.
        std::vector<cv::Mat> channels;
        cv::split(bgr, channels);
        rows.create(bgr.rows, bgr.cols, CV_8UC4);
        cv::merge(std::vector<cv::Mat>{channels[2], channels[1], channels[0], cv::Mat(bgr.size(), CV_8UC1, cv::Scalar(215))}, rows);
        info.input_components = 4;
        info.in_color_space = JCS_CMYK;
    } else {
        info.input_components = 3;
        info.in_color_space = JCS_EXT_BGR;
    }
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    info.comp_info[0].h_samp_factor = how.h;
    info.comp_info[0].v_samp_factor = how.v;
    std::vector<jpeg_scan_info> scans(3);
    if (how.component_scans) {
        for (int c = 0; c < 3; ++c) scans[c] = jpeg_scan_info{1, {c, 0, 0, 0}, 0, 63, 0, 0};
        info.scan_info = scans.data();
        info.num_scans = 3;
    }
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rows.ptr<std::uint8_t>(static_cast<int>(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes bytes(out, out + size);
    std::free(out);
    return bytes;
}

Bytes encode_jpeg_sampled(const cv::Mat& bgr, int h, int v) { return encode_with_libjpeg(bgr, {.h = h, .v = v}); }

Bytes encode_jpeg(const cv::Mat& image, std::vector<int> params) {
    std::vector<std::uint8_t> bytes;
    cv::imencode(".jpg", image, bytes, params);
    return bytes;
}

// One IFD0 entry of a TIFF block: tag, type, count and the 4-byte value field, in either byte order.
struct IfdEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value;  // SHORT values sit in the field's first two bytes
};

// An APP1 payload: "Exif\0\0", a TIFF header, IFD0 with `entries`, then `tail` zero bytes.
Bytes exif_payload(bool little_endian, const std::vector<IfdEntry>& entries, std::size_t tail = 4) {
    Bytes p{'E', 'x', 'i', 'f', 0, 0};
    auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) {
            const int shift = little_endian ? 8 * i : 8 * (size - 1 - i);
            p.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    };
    p.push_back(little_endian ? 'I' : 'M');
    p.push_back(little_endian ? 'I' : 'M');
    put(42, 2);
    put(8, 4);
    put(static_cast<std::uint32_t>(entries.size()), 2);
    for (const auto& e : entries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(e.count, 4);
        if (e.type == 3 && e.count == 1) {
            put(e.value, 2);
            put(0, 2);
        } else {
            put(e.value, 4);
        }
    }
    p.insert(p.end(), tail, 0);
    return p;
}

IfdEntry orientation_entry(std::uint16_t value) { return {0x0112, 3, 1, value}; }

TEST(ExifOrientation, ReadsTheFirstDirectoryLikeOpenCv) {
    const Bytes xmp = [] {
        const std::string text = "http://ns.adobe.com/xap/1.0/";
        Bytes bytes(text.begin(), text.end());
        bytes.push_back(0);
        return bytes;
    }();
    struct Case {
        const char* description;
        Bytes payload;
        std::optional<int> orientation;
    };
    const std::vector<Case> cases{
        {"little-endian 6", exif_payload(true, {orientation_entry(6)}), 6},
        {"big-endian 8", exif_payload(false, {orientation_entry(8)}), 8},
        {"after make and resolution", exif_payload(true, {{0x010F, 2, 6, 50}, {0x011A, 5, 1, 40}, orientation_entry(3)}, 64), 3},
        {"no orientation entry", exif_payload(true, {{0x010F, 2, 6, 50}}, 64), 1},
        {"first of two wins", exif_payload(true, {orientation_entry(2), orientation_entry(7)}), 2},
        {"out of range value", exif_payload(true, {orientation_entry(9)}), 1},
        {"text past the end before it", exif_payload(true, {{0x010F, 2, 100, 5000}, orientation_entry(6)}), std::nullopt},
        {"rationals past the end before it", exif_payload(true, {{0x011A, 5, 1, 5000}, orientation_entry(6)}), std::nullopt},
        {"broken entry after it", exif_payload(true, {orientation_entry(5), {0x010F, 2, 100, 5000}}), 5},
        {"directory cut short", prefix(exif_payload(true, {orientation_entry(6)}), 0.6), std::nullopt},
        {"XMP segment", xmp, 1},
        {"header only", Bytes{'E', 'x', 'i', 'f', 0, 0}, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exif_orientation(c.payload), c.orientation) << c.description;
    }
}

// Whatever path a file takes, the grey image is exactly what imread (default colour mode, EXIF
// orientation applied) followed by cvtColor(COLOR_BGR2GRAY) gives.
TEST(Reader, GreyImageEqualsImreadThenGreyConversion) {
    test::TempDir dir("decode");
    // Noise with smooth colour ramps, so chroma subsampling and upsampling matter.
    cv::Mat colour = test::noise_colour(53, 37, 7);
    for (int y = 0; y < colour.rows; ++y) {
        for (int x = 0; x < colour.cols; ++x) {
            auto& p = colour.at<cv::Vec3b>(y, x);
            p[0] = static_cast<std::uint8_t>((p[0] / 4 + 4 * x) & 0xFF);
            p[2] = static_cast<std::uint8_t>((p[2] / 4 + 3 * y) & 0xFF);
        }
    }
    const cv::Mat tall = test::noise_colour(301, 19, 8);  // many bands, the last one partial
    const Bytes jpeg = test::encode(".jpg", colour);

    struct Case {
        std::string name;
        Bytes bytes;
    };
    std::vector<Case> cases{
        {"baseline.jpg", jpeg},
        {"tall.jpg", test::encode(".jpg", tall)},
        {"progressive.jpg", encode_jpeg(colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"restarts.jpg", encode_jpeg(colour, {cv::IMWRITE_JPEG_RST_INTERVAL, 2, cv::IMWRITE_JPEG_QUALITY, 70})},
        {"grey.jpg", test::encode(".jpg", test::noise_grey(29, 31, 9))},
        {"sampled-422.jpg", encode_jpeg_sampled(colour, 2, 1)},
        {"sampled-444.jpg", encode_jpeg_sampled(colour, 1, 1)},
        {"big-endian-exif.jpg", test::with_app1(jpeg, exif_payload(false, {orientation_entry(6)}))},
        {"broken-exif.jpg", test::with_app1(jpeg, exif_payload(true, {{0x010F, 2, 100, 5000}, orientation_entry(6)}))},
        {"xmp-then-exif.jpg", test::with_app1(test::with_exif_orientation(jpeg, 6), Bytes{'h', 't', 't', 'p', ':', '/', '/', 'x'})},
        {"plain.png", test::encode(".png", colour)},
        {"plain.bmp", test::encode(".bmp", colour)},
        {"grey.png", test::encode(".png", test::noise_grey(12, 9, 8))},
        {"component-scans.jpg", encode_with_libjpeg(colour, {.component_scans = true})},
        {"cmyk.jpg", encode_with_libjpeg(colour, {.cmyk = true})},
        // Large enough that libjpeg's coefficient arrays dwarf its other buffers: the cap set
        // on its memory from the header must leave room for them.
        {"big-444.jpg", encode_with_libjpeg(test::noise_colour(1200, 1600, 10), {.h = 1, .v = 1, .component_scans = true})},
        // Other formats under an image name, as a picture saved from a web page often is.
        {"tiff-inside.png", test::encode(".tiff", colour)},
        {"webp-inside.jpg", test::encode(".webp", colour)},
    };
    for (std::uint8_t orientation = 1; orientation <= 8; ++orientation) {
        cases.push_back({test::numbered("orientation-", orientation, ".jpg"), test::with_exif_orientation(jpeg, orientation)});
    }
    cv::Mat rgba;
    cv::cvtColor(colour, rgba, cv::COLOR_BGR2BGRA);
    cases.push_back({"alpha.png", test::encode(".png", rgba)});

    ImageFileReader reader;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_bytes(dir / c.name, c.bytes);
        const cv::Mat expected = test::to_grey(cv::imread((dir / c.name).string()));
        const cv::Mat& actual = reader.read_grey(dir / c.name);
        ASSERT_EQ(actual.type(), CV_8UC1);
        ASSERT_EQ(actual.size(), expected.size());
        EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0.0);
    }
    EXPECT_EQ(reader.read_grey(dir / "orientation-6.jpg").size(), cv::Size(53, 37));  // turned a quarter
    EXPECT_EQ(reader.read_grey(dir / "broken-exif.jpg").size(), cv::Size(37, 53));     // OpenCV ignores it
}

// For showing, a JPEG opened with a smallest long side is decoded in colour at the smallest of the
// scales 1/2, 1/4, 1/8 that keeps it, still turned as its EXIF says, and close to the whole picture
// reduced by area averaging. Stored 800 x 400 with orientation 6: upright 400 x 800.
TEST(Reader, ColourForShowingIsReducedAndTurned) {
    test::TempDir dir("colour-reduced");
    cv::Mat stored = test::noise_colour(400, 800, 11);
    cv::GaussianBlur(stored, stored, cv::Size(), 6.0);  // smooth, so that every scale agrees closely
    test::write_bytes(dir / "turned.jpg", test::with_exif_orientation(test::encode(".jpg", stored), 6));
    ImageFileReader reader;
    const cv::Mat whole = reader.read_colour(dir / "turned.jpg").clone();
    ASSERT_EQ(whole.size(), cv::Size(400, 800));

    const std::vector<std::pair<int, cv::Size>> cases{
        {0, {400, 800}}, {100, {50, 100}}, {101, {100, 200}}, {200, {100, 200}}, {300, {200, 400}}, {401, {400, 800}}};
    for (const auto& [min_long_side, size] : cases) {
        SCOPED_TRACE(min_long_side);
        reader.open(dir / "turned.jpg", min_long_side);
        const cv::Mat& shown = reader.decode_colour();
        ASSERT_EQ(shown.size(), size);
        cv::Mat expected;
        cv::resize(whole, expected, size, 0, 0, cv::INTER_AREA);
        EXPECT_LT(cv::norm(shown, expected, cv::NORM_L1) / static_cast<double>(shown.total() * 3), 3.0);
    }
}

// Exactly what libjpeg allocates for the coefficients of a frame that arrives in more than one
// scan: for each component, its blocks rounded up to whole MCUs, 128 bytes each. 800 x 608 at
// 4:2:0: luma 100 x 76 blocks, each chroma component 50 x 38.
TEST(Reader, HeaderTellsWhatDecodingCosts) {
    test::TempDir dir("cost");
    const cv::Mat picture = test::noise_colour(608, 800, 11);
    test::write_bytes(dir / "baseline.jpg", encode_jpeg(picture, {}));
    test::write_bytes(dir / "progressive.jpg", encode_jpeg(picture, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
    test::write_bytes(dir / "component-scans.jpg", encode_with_libjpeg(picture, {.component_scans = true}));
    test::write_image(dir / "picture.png", picture);

    ImageFileReader reader;
    const OpenedImage baseline = reader.open(dir / "baseline.jpg");
    const OpenedImage progressive = reader.open(dir / "progressive.jpg");
    const OpenedImage scans = reader.open(dir / "component-scans.jpg");
    const OpenedImage png = reader.open(dir / "picture.png");
    const std::size_t coefficients = (100 * 76 + 2 * 50 * 38) * 128;
    EXPECT_EQ(baseline.width, 800u);
    EXPECT_EQ(baseline.height, 608u);
    EXPECT_EQ(progressive.decode_bytes - baseline.decode_bytes, coefficients);
    EXPECT_EQ(scans.decode_bytes - baseline.decode_bytes, coefficients);
    // Grey image plus BGR picture plus the encoded file, at least.
    EXPECT_EQ(png.width, 800u);
    EXPECT_EQ(png.height, 608u);
    EXPECT_GE(png.decode_bytes, 800u * 608u * 4u + png.file_bytes);
    EXPECT_GE(baseline.decode_bytes, 800u * 608u);
}

TEST(Reader, StopsWhenItsRunIsCancelled) {
    test::TempDir dir("cancel");
    const cv::Mat picture = test::noise_colour(64, 48, 12);
    test::write_bytes(dir / "baseline.jpg", encode_jpeg(picture, {}));
    test::write_bytes(dir / "progressive.jpg", encode_jpeg(picture, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
    test::write_image(dir / "picture.png", picture);
    std::stop_source cancelled;
    cancelled.request_stop();
    ImageFileReader reader;
    for (const char* name : {"baseline.jpg", "progressive.jpg", "picture.png"}) {
        reader.open(dir / name);
        EXPECT_THROW(reader.decode_grey(cancelled.get_token()), Cancelled) << name;
        // Nothing of the abandoned file is left behind: the next one reads as ever.
        const cv::Mat& grey = reader.read_grey(dir / name);
        EXPECT_EQ(cv::norm(grey, test::to_grey(cv::imread((dir / name).string())), cv::NORM_INF), 0.0) << name;
    }
}

// A file in a folder that can't be entered is not said to be missing: permission is what stops it.
TEST_F(ReaderErrors, AFileBehindAFolderWithoutPermissionSaysSo) {
    if (!test::permissions_apply()) GTEST_SKIP() << "running as root, whom permissions don't stop";
    fs::create_directory(dir / "locked");
    test::write_image(dir / "locked" / "a.png", test::noise_colour(20, 20, 14));
    fs::permissions(dir / "locked", fs::perms::owner_read);  // listed, but not searched
    const std::string locked = test::read_error(reader, dir / "locked" / "a.png");
    const std::string missing = test::read_error(reader, dir / "gone.png");
    fs::permissions(dir / "locked", fs::perms::owner_all);
    EXPECT_EQ(locked, "cannot open file: permission denied (a folder on its path can't be entered)");
    EXPECT_EQ(missing, "cannot open file: it does not exist");
}

// Files named like images that are not regular files: a named pipe would make a plain open wait
// for a writer for ever; a device would be read without end (or do something on opening).
TEST_F(ReaderErrors, OnlyRegularFilesAreOpenedAndNothingWaits) {
    if (!test::make_fifo(dir / "pipe.jpg")) GTEST_SKIP() << "no named pipes here";
    test::write_image(dir / "real.png", test::noise_colour(20, 20, 13));
    fs::create_symlink(dir / "pipe.jpg", dir / "link-to-pipe.png");
    fs::create_symlink(dir / "real.png", dir / "link-to-real.png");
    struct Case {
        std::string name;
        std::string reason;
    };
    std::vector<Case> cases{{"pipe.jpg", "it is a named pipe, not a regular file"},
                            {"link-to-pipe.png", "it is a named pipe, not a regular file"}};
    if (fs::exists("/dev/null")) {
        fs::create_symlink("/dev/null", dir / "null.bmp");
        cases.push_back({"null.bmp", "it is a device, not a regular file"});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(test::read_error(reader, dir / c.name), "cannot open file: " + c.reason) << c.name;
    }
    EXPECT_EQ(reader.read_grey(dir / "link-to-real.png").size(), cv::Size(20, 20));  // a link to a file is read

    // The opened file itself is checked too, so a name swapped for a pipe after the first look
    // is refused, not waited on.
    EXPECT_THROW(platform::ReadOnlyFile(dir / "pipe.jpg"), platform::NotARegularFile);
    if (fs::exists("/dev/null")) {
        EXPECT_THROW(platform::ReadOnlyFile("/dev/null"), platform::NotARegularFile);
    }
}

// A bomb: a few hundred bytes whose header announces a picture of many gigabytes. It is refused
// from the header alone, before any large allocation.
TEST_F(ReaderErrors, TooManyPixelsAreRefusedFromTheHeader) {
    const cv::Mat small = test::noise_colour(16, 16, 14);
    Bytes bmp = test::encode(".bmp", small);
    for (const std::size_t at : {18, 22}) {  // width, height: 32-bit little-endian
        for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<std::uint8_t>(30000 >> (8 * i));
    }
    Bytes tiff = test::encode(".tiff", small);
    const std::uint32_t directory = tiff[4] | (tiff[5] << 8) | (tiff[6] << 16) | (tiff[7] << 24);
    const std::uint32_t entries = tiff[directory] | (tiff[directory + 1] << 8);
    for (std::uint32_t e = 0; e < entries; ++e) {
        const std::size_t at = directory + 2 + 12 * e;
        const std::uint32_t tag = tiff[at] | (tiff[at + 1] << 8);
        if (tag == 256 || tag == 257) {  // width, height: rewritten as LONGs
            tiff[at + 2] = 4;
            tiff[at + 3] = 0;
            for (int i = 0; i < 4; ++i) tiff[at + 8 + i] = static_cast<std::uint8_t>(30000 >> (8 * i));
        }
    }
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const std::vector<Case> cases{
        {"bomb.png", test::png_claiming(test::encode(".png", small), 30000, 30000)},
        {"bomb-baseline.jpg", test::jpeg_claiming(encode_jpeg(small, {}), 30000, 30000)},
        {"bomb-progressive.jpg", test::jpeg_claiming(encode_jpeg(small, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), 30000, 30000)},
        {"bomb.bmp", bmp},
        {"bomb-tiff.png", tiff},
    };
    const auto peak_before = test::peak_resident_bytes();
    for (const auto& c : cases) {
        test::write_bytes(dir / c.name, c.bytes);
        EXPECT_EQ(test::read_error(reader, dir / c.name),
                  "image too large: 30000 x 30000 pixels (the limit is 536 million pixels)")
            << c.name;
    }
    if (peak_before) {
        EXPECT_LT(*test::peak_resident_bytes() - *peak_before, 64u << 20);
    }
}

TEST(PixelLimit, AllowsUpToTheLimitItself) {
    const ImageLimits limits{.max_pixels = 1000};
    EXPECT_NO_THROW(check_pixel_count(40, 25, limits.max_pixels));
    EXPECT_NO_THROW(check_pixel_count(1000, 1, limits.max_pixels));
    EXPECT_THROW(check_pixel_count(1001, 1, limits.max_pixels), std::runtime_error);
    EXPECT_THROW(check_pixel_count(32, 32, limits.max_pixels), std::runtime_error);
    // Sides whose product overflows 32 bits.
    EXPECT_THROW(check_pixel_count(65536, 65536), std::runtime_error);

    test::TempDir dir("limit");
    test::write_image(dir / "fits.png", test::noise_colour(25, 40, 15));
    test::write_image(dir / "over.png", test::noise_colour(26, 40, 15));
    ImageFileReader reader(limits);
    EXPECT_EQ(reader.read_grey(dir / "fits.png").size(), cv::Size(40, 25));
    EXPECT_THROW(reader.read_grey(dir / "over.png"), std::runtime_error);
}

// A JPEG whose header is intact but whose entropy data stops early: libjpeg would fill the rest
// with grey and the metric would score the padding.
TEST_F(ReaderErrors, JpegDataEndingBeforeTheLastRowIsAnError) {
    const cv::Mat small = test::noise_colour(16, 16, 16);
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const std::vector<Case> cases{
        {"padded-baseline.jpg", test::jpeg_claiming(encode_jpeg(small, {}), 400, 300)},
        {"padded-progressive.jpg", test::jpeg_claiming(encode_jpeg(small, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), 400, 300)},
        {"padded-cmyk.jpg", test::jpeg_claiming(encode_with_libjpeg(small, {.cmyk = true}), 400, 300)},
    };
    for (const auto& c : cases) {
        test::write_bytes(dir / c.name, c.bytes);
        EXPECT_EQ(test::read_error(reader, dir / c.name), "truncated JPEG: the image data ends before its last row") << c.name;
    }
}

// A file's size is known before it is read: one too large is refused without reading it (a
// sparse file of 3 GiB here, which takes no room on disk).
TEST_F(ReaderErrors, FileTooLargeIsRefusedBeforeReading) {
    const Bytes jpeg = encode_jpeg(test::noise_colour(16, 16, 17), {});
    test::write_bytes(dir / "huge.jpg", jpeg);
    fs::resize_file(dir / "huge.jpg", std::uint64_t{3} << 30);
    const auto read_before = test::bytes_read_so_far();
    EXPECT_EQ(test::read_error(reader, dir / "huge.jpg"), "file too large to decode: 3221225472 bytes, over the limit of 2147483647 bytes");
    if (read_before) {
        EXPECT_LT(*test::bytes_read_so_far() - *read_before, 1u << 20);
    }

    test::write_bytes(dir / "small.jpg", jpeg);
    ImageFileReader strict({.max_file_bytes = jpeg.size() - 1});
    EXPECT_THROW(strict.read_grey(dir / "small.jpg"), std::runtime_error);
    ImageFileReader exact({.max_file_bytes = jpeg.size()});
    EXPECT_EQ(exact.read_grey(dir / "small.jpg").size(), cv::Size(16, 16));
}

}  // namespace
}  // namespace sharpsift
