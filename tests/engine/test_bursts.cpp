// Tests of bursts: capture times from EXIF, frame signatures, grouping and the relative rule.
#include "support/fixtures.hpp"
#include "support/format_fixtures.hpp"
#include "engine/decode/capture_time.hpp"
#include "engine/decode/image_file.hpp"
#include "engine/files/bursts.hpp"
#include "engine/files/filter_session.hpp"
#include "engine/metrics/frame_signature.hpp"
#include "engine/metrics/lib.hpp"
#include "engine/run/image_processor.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sharpsift {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test;

// Milliseconds since 1970 of a UTC date, by the C library (an independent computation).
std::int64_t timegm_ms(int year, int month, int day, int hour, int minute, int second, int ms = 0) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return static_cast<std::int64_t>(::timegm(&fields)) * 1000 + ms;
}

TEST(CaptureTime, CivilTimesCountAsTheCLibraryCountsUtc) {
    struct Case { int y, mo, d, h, mi, s, ms; };
    for (const Case c : {Case{1970, 1, 1, 0, 0, 0, 0}, Case{2000, 2, 29, 23, 59, 59, 999}, Case{2024, 5, 18, 10, 15, 30, 300},
                         Case{1999, 12, 31, 12, 0, 1, 5}, Case{2100, 3, 1, 0, 0, 0, 0}, Case{1965, 7, 4, 8, 30, 0, 0}}) {
        EXPECT_EQ(civil_time_ms(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms), timegm_ms(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms))
            << c.y << "-" << c.mo << "-" << c.d;
    }
    EXPECT_FALSE(civil_time_ms(2024, 13, 1, 0, 0, 0));
    EXPECT_FALSE(civil_time_ms(2024, 4, 31, 0, 0, 0));
    EXPECT_FALSE(civil_time_ms(2024, 1, 1, 24, 0, 0));
}

TEST(CaptureTime, ReadFromTheExifBlockAsCamerasWriteIt) {
    const std::int64_t base = timegm_ms(2024, 5, 18, 10, 15, 30);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> exif;
        std::optional<std::int64_t> expected;
    };
    const std::vector<Case> cases{
        {"whole seconds", exif_capture_payload("2024:05:18 10:15:30", ""), base},
        {"three sub-second digits", exif_capture_payload("2024:05:18 10:15:30", "300"), base + 300},
        {"one digit is tenths", exif_capture_payload("2024:05:18 10:15:30", "7"), base + 700},
        {"six digits keep milliseconds", exif_capture_payload("2024:05:18 10:15:30", "123456"), base + 123},
        {"only DateTime in IFD0", exif_capture_payload("2024:05:18 10:15:30", "", true), base},
        {"blank date", exif_capture_payload("    :  :     :  :  ", ""), std::nullopt},
        {"zero date", exif_capture_payload("0000:00:00 00:00:00", ""), std::nullopt},
        {"impossible date", exif_capture_payload("2024:02:30 10:15:30", ""), std::nullopt},
        {"not EXIF", std::vector<std::uint8_t>{'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e'}, std::nullopt},
        {"EXIF header, no TIFF data", std::vector<std::uint8_t>{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(exif_capture_time_ms(c.exif), c.expected) << c.what;
}

TEST(CaptureTime, AJpegOpenedForScoringCarriesItsCaptureTimeAndOthersNone) {
    const TempDir dir;
    const cv::Mat frame = burst_frame(1, 0, 0);
    write_bytes(dir / "taken.jpg", jpeg_taken_at(frame, 2300));
    write_bytes(dir / "plain.jpg", encode(".jpg", frame));
    write_image(dir / "plain.png", frame);
    ImageFileReader reader;
    EXPECT_EQ(reader.open(dir / "taken.jpg").capture_time_ms, timegm_ms(2024, 5, 18, 10, 15, 2, 300));
    reader.close();
    EXPECT_EQ(reader.open(dir / "taken.jpg", 100).capture_time_ms, timegm_ms(2024, 5, 18, 10, 15, 2, 300));
    reader.close();
    EXPECT_FALSE(reader.open(dir / "plain.jpg").capture_time_ms);
    reader.close();
    EXPECT_FALSE(reader.open(dir / "plain.png").capture_time_ms);
}

TEST(CaptureTime, AHeicCarriesTheCaptureTimeOfItsExifBlock) {
    std::string why_not;
    const auto heic = encode_heic(burst_frame(1, 0, 0), 1, why_not, exif_capture_payload("2024:05:18 10:15:30", "250"));
    if (!heic) GTEST_SKIP() << why_not;
    const TempDir dir;
    write_bytes(dir / "taken.heic", *heic);
    ImageFileReader reader;
    EXPECT_EQ(reader.open(dir / "taken.heic").capture_time_ms, timegm_ms(2024, 5, 18, 10, 15, 30, 250));
    reader.close();
    std::string unused;
    write_bytes(dir / "plain.heic", *encode_heic(burst_frame(1, 0, 0), 1, unused));
    EXPECT_FALSE(reader.open(dir / "plain.heic").capture_time_ms);
}

TEST(FrameSignature, ThumbnailIsAnAreaReductionOfTheScoredImage) {
    // 480 x 320 in blocks of 3 gives 160 x 106, then 80 x 53.
    cv::Mat grey(320, 480, CV_8UC1);
    for (int y = 0; y < grey.rows; ++y) {
        for (int x = 0; x < grey.cols; ++x) grey.at<std::uint8_t>(y, x) = x < 240 ? 40 : 200;
    }
    const FrameSignature signature = frame_signature(grey);
    EXPECT_EQ(signature.thumbnail.width, THUMBNAIL_LONG_SIDE);
    EXPECT_EQ(signature.thumbnail.height, 53);
    ASSERT_EQ(signature.thumbnail.grey.size(), 80u * 53u);
    EXPECT_EQ(signature.thumbnail.grey[0], 40);
    EXPECT_EQ(signature.thumbnail.grey[79], 200);
    EXPECT_EQ(signature.thumbnail.grey[52 * 80 + 10], 40);

    const FrameSignature small = frame_signature(cv::Mat(30, 50, CV_8UC1, cv::Scalar(77)));
    EXPECT_EQ(small.thumbnail.width, 50);
    EXPECT_EQ(small.thumbnail.height, 30);
    EXPECT_EQ(small.thumbnail.grey, std::vector<std::uint8_t>(50 * 30, 77));
}

TEST(FrameSignature, IntegerAreaReductionIsOpenCvsAreaResizing) {
    // OpenCV's INTER_AREA resizing of the whole blocks is the independent computation: the
    // reduction must give the same bytes, rounding included, for every factor and layout.
    struct Case {
        cv::Size size;
        int factor;
    };
    const Case cases[] = {
        {{4000, 3000}, 31},  // a 12 MP photo's signature copy
        {{6000, 4000}, 46},
        {{1597, 1203}, 12},  // rows and columns past the last whole block
        {{515, 260}, 3},
        {{300, 200}, 2},     // OpenCV's own rounding for 2 x 2
        {{700, 9}, 5},       // one row of blocks
        {{40, 30}, 64},      // a block larger than the image
        {{2000, 600}, 257},  // the largest factor summed in 16 bits
        {{2000, 600}, 300},
    };
    cv::RNG rng(19);
    for (const Case& c : cases) {
        cv::Mat noise(c.size, CV_8UC1);
        rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
        cv::Mat bright(c.size, CV_8UC1, cv::Scalar(255));  // the largest sums
        cv::Mat wider(c.size.height, c.size.width + 7, CV_8UC1);
        rng.fill(wider, cv::RNG::UNIFORM, 0, 256);
        const cv::Mat strided = wider(cv::Rect(3, 0, c.size.width, c.size.height));  // rows not contiguous
        for (const cv::Mat& grey : {noise, bright, strided}) {
            const int width = std::max(1, grey.cols / c.factor);
            const int height = std::max(1, grey.rows / c.factor);
            cv::Mat expected;
            cv::resize(grey(cv::Rect(0, 0, std::min(grey.cols, width * c.factor), std::min(grey.rows, height * c.factor))), expected,
                       cv::Size(width, height), 0, 0, cv::INTER_AREA);
            const cv::Mat reduced = integer_area_reduction(grey, c.factor);
            ASSERT_EQ(reduced.size(), expected.size()) << c.size << " by " << c.factor;
            EXPECT_EQ(cv::countNonZero(reduced != expected), 0) << c.size << " by " << c.factor;
        }
    }
    const cv::Mat grey(10, 10, CV_8UC1, cv::Scalar(9));
    EXPECT_EQ(integer_area_reduction(grey, 1).data, grey.data);
    EXPECT_THROW(integer_area_reduction(grey, 0), std::invalid_argument);
    EXPECT_THROW(integer_area_reduction(cv::Mat(10, 10, CV_8UC3), 2), std::invalid_argument);
}

// OpenCV's area resizing of the whole blocks of `grey` by `factor`: the independent computation.
cv::Mat opencv_area_reduction(const cv::Mat& grey, int factor) {
    const int width = std::max(1, grey.cols / factor);
    const int height = std::max(1, grey.rows / factor);
    cv::Mat expected;
    cv::resize(grey(cv::Rect(0, 0, std::min(grey.cols, width * factor), std::min(grey.rows, height * factor))), expected,
               cv::Size(width, height), 0, 0, cv::INTER_AREA);
    return expected;
}

TEST(FrameSignature, RowsHandedOverInAnyOrderGiveTheSameReduction) {
    // A pass hands the reduction the rows it reads; whichever it hands over, in whatever order,
    // the reduction must be the one of the whole image.
    struct Case {
        const char* description;
        std::vector<int> rows;
    };
    const int height = 1203;  // 100 blocks of 12 and 3 rows past the last one
    std::vector<int> in_order(height), from_the_middle, every_other, twice, backwards, with_repeats;
    for (int y = 0; y < height; ++y) in_order[static_cast<std::size_t>(y)] = y;
    for (int y = 500; y < height; ++y) from_the_middle.push_back(y);
    for (int y = 0; y < height; y += 2) every_other.push_back(y);
    twice = in_order;
    twice.insert(twice.end(), in_order.begin(), in_order.end());
    backwards.assign(in_order.rbegin(), in_order.rend());
    for (int y = 8; y < height; ++y) {  // as focus's pass reads: from a few rows down, going back now and then
        with_repeats.push_back(y);
        if (y % 9 == 0) with_repeats.push_back(y - 5);
    }
    const Case cases[] = {
        {"none", {}},
        {"in order", in_order},
        {"from the middle on", from_the_middle},
        {"every other row", every_other},
        {"all twice", twice},
        {"bottom up", backwards},
        {"with repeats", with_repeats},
        {"past the last whole block only", {1200, 1201, 1202}},
    };
    cv::Mat wider(height, 1604, CV_8UC1);
    cv::RNG(23).fill(wider, cv::RNG::UNIFORM, 0, 256);
    const cv::Mat grey = wider(cv::Rect(3, 0, 1597, height));  // rows not contiguous
    for (const int factor : {12, 2, 300}) {  // summed by rows; OpenCV's own rounding; a block larger than the image
        const cv::Mat expected = opencv_area_reduction(grey, factor);
        AreaReduction reduction;
        for (const Case& c : cases) {
            reduction.start(grey, factor);
            for (const int y : c.rows) reduction.add_row(y, grey.ptr<std::uint8_t>(y));
            const cv::Mat reduced = reduction.finish();
            ASSERT_EQ(reduced.size(), expected.size()) << c.description << ", by " << factor;
            EXPECT_EQ(cv::countNonZero(reduced != expected), 0) << c.description << ", by " << factor;
            // Ended: rows handed over now change nothing, and there is nothing to finish.
            reduction.add_row(0, grey.ptr<std::uint8_t>(0));
            EXPECT_THROW(reduction.finish(), std::logic_error) << c.description;
        }
    }
}

TEST(FrameSignature, FocusHandsOverTheRowsOfTheImageItScores) {
    // focus's pass reads the image's rows for its working copy and hands them to the signature's
    // reduction; a picture whose noise makes it measure its cells twice reads them twice.
    cv::Mat grainy;
    cv::addWeighted(shapes_grey(1000, 1600, 9, 200, 0.05), 0.8, noise_grey(1000, 1600, 10), 0.2, 0, grainy);
    const cv::Mat scenes[] = {shapes_grey(1281, 1600, 8, 300, 0.05), grainy, shapes_grey(3001, 2250, 4, 300, 0.05),
                              shapes_grey(90, 120, 3)};
    for (const cv::Mat& grey : scenes) {
        const int factor = std::max(1, std::max(grey.cols, grey.rows) / 128);
        BlurWorkspace workspace;
        workspace.signature.start(grey, factor);
        is_grey_image_blurry(grey, Algorithm::focus, 43, workspace);
        const cv::Mat reduced = workspace.signature.finish();
        const cv::Mat expected = factor == 1 ? grey : opencv_area_reduction(grey, factor);
        ASSERT_EQ(reduced.size(), expected.size()) << grey.size;
        EXPECT_EQ(cv::countNonZero(reduced != expected), 0) << grey.size;

        // The signature made so is the one made from the image alone.
        start_signature(grey, workspace.signature);
        is_grey_image_blurry(grey, Algorithm::focus, 43, workspace);
        const FrameSignature fed = frame_signature(workspace.signature);
        const FrameSignature alone = frame_signature(grey);
        EXPECT_EQ(fed.perceptual_hash, alone.perceptual_hash) << grey.size;
        EXPECT_EQ(fed.thumbnail.grey, alone.thumbnail.grey) << grey.size;
    }
}

TEST(FrameSignature, FramesOfOneMovingSceneHashCloseAndOtherScenesFar) {
    const auto hash = [](std::uint32_t seed, int index, double sigma) {
        cv::Mat grey;
        cv::cvtColor(burst_frame(seed, index, sigma), grey, cv::COLOR_BGR2GRAY);
        return frame_signature(grey).perceptual_hash;
    };
    const BurstSettings settings;
    // Neighbouring frames: moved by 3 px, one sharp and one blurred by up to sigma 2.5.
    const std::uint64_t first = hash(1, 0, 0);
    for (int index = 1; index < 8; ++index) {
        const int distance = hash_distance(hash(1, index - 1, index % 2 == 0 ? 0.0 : 2.5), hash(1, index, index % 2 == 0 ? 2.5 : 0.0));
        EXPECT_LE(distance, settings.max_hash_distance) << "frame " << index;
    }
    for (std::uint32_t seed = 2; seed < 8; ++seed) {
        EXPECT_GT(hash_distance(first, hash(seed, 0, 0)), settings.max_hash_distance) << "scene " << seed;
    }
    EXPECT_EQ(hash_distance(0, ~std::uint64_t{0}), 64);
    EXPECT_EQ(hash_distance(0b1011, 0b0001), 2);
}

// A record for the grouping alone.
ImageRecord shot(const std::string& name, std::optional<std::int64_t> time_ms, std::uint64_t hash, double score) {
    ImageRecord record{name, fs::path("/in") / name, score};
    record.capture_time_ms = time_ms;
    record.perceptual_hash = hash;
    return record;
}

std::map<std::string, BurstPlace> places(const BurstGrouping& grouping, const std::vector<ImageRecord>& records) {
    std::map<std::string, BurstPlace> out;
    for (const auto& record : records) out[record.image_name] = grouping.place(record.image_path);
    return out;
}

TEST(BurstGrouping, NeighboursLinkWithinTheGapAndTheHashDistance) {
    const BurstSettings settings;  // 2000 ms, 12 bits
    const std::uint64_t h = 0x0123456789ABCDEFull;
    const std::uint64_t twelve_bits_off = h ^ 0xFFF;
    const std::uint64_t thirteen_bits_off = h ^ 0x1FFF;
    struct Case {
        const char* what;
        std::int64_t gap_ms;
        std::uint64_t second_hash;
        bool one_burst;
    };
    for (const Case c : {Case{"same look, 300 ms", 300, h, true}, Case{"exactly the gap", 2000, h, true},
                         Case{"1 ms over the gap", 2001, h, false}, Case{"10 s later", 10000, h, false},
                         Case{"12 bits apart", 300, twelve_bits_off, true}, Case{"13 bits apart", 300, thirteen_bits_off, false}}) {
        BurstGrouping grouping(settings);
        grouping.add(shot("a.jpg", 1000, h, 5));
        grouping.add(shot("b.jpg", 1000 + c.gap_ms, c.second_hash, 7));
        EXPECT_EQ(grouping.burst_count(), c.one_burst ? 1 : 0) << c.what;
        EXPECT_EQ(grouping.place("/in/b.jpg").in_burst(), c.one_burst) << c.what;
    }
}

TEST(BurstGrouping, ArrivalOrderDoesNotChangeTheBursts) {
    const std::uint64_t a = 0x00FF00FF00FF00FFull;
    const std::uint64_t b = ~a;
    // Burst 1: a1..a4 (0.3 s apart); a different scene 1 s later; burst 2: a5, a6 after 10 s;
    // two shots without a capture time.
    const std::vector<ImageRecord> records{
        shot("a1.jpg", 0, a, 10),     shot("a2.jpg", 300, a ^ 1, 30), shot("a3.jpg", 600, a ^ 3, 50),
        shot("a4.jpg", 900, a, 20),   shot("b1.jpg", 1900, b, 60),    shot("a5.jpg", 11900, a, 5),
        shot("a6.jpg", 12200, a, 9),  shot("x1.jpg", std::nullopt, a, 1), shot("x2.jpg", std::nullopt, a, 2),
    };
    BurstGrouping in_order;
    for (const auto& record : records) in_order.add(record);
    const auto expected = places(in_order, records);
    EXPECT_EQ(in_order.burst_count(), 2);
    EXPECT_EQ(expected.at("a1.jpg"), (BurstPlace{1, 4, 1, false, 50}));
    EXPECT_EQ(expected.at("a3.jpg"), (BurstPlace{1, 4, 3, true, 50}));
    EXPECT_EQ(expected.at("a4.jpg"), (BurstPlace{1, 4, 4, false, 50}));
    EXPECT_EQ(expected.at("b1.jpg"), (BurstPlace{0, 1, 1, false, 60}));
    EXPECT_EQ(expected.at("a5.jpg"), (BurstPlace{2, 2, 1, false, 9}));
    EXPECT_EQ(expected.at("a6.jpg"), (BurstPlace{2, 2, 2, true, 9}));
    EXPECT_EQ(expected.at("x1.jpg"), (BurstPlace{0, 1, 1, false, 1}));

    std::vector<std::size_t> order{8, 3, 6, 0, 4, 2, 7, 5, 1};
    BurstGrouping shuffled;
    for (const std::size_t i : order) {
        shuffled.add(records[i]);
        shuffled.burst_count();  // regroup after every arrival, as the window does between polls
    }
    EXPECT_EQ(places(shuffled, records), expected);
}

TEST(BurstGrouping, AShotArrivingBetweenTwoFramesCanSplitTheirBurst) {
    const std::uint64_t a = 0x00FF00FF00FF00FFull;
    BurstGrouping grouping;
    grouping.add(shot("1.jpg", 0, a, 1));
    grouping.add(shot("3.jpg", 1000, a, 2));
    EXPECT_EQ(grouping.burst_count(), 1);
    grouping.add(shot("2.jpg", 500, ~a, 3));  // another scene in between
    EXPECT_EQ(grouping.burst_count(), 0);
    EXPECT_FALSE(grouping.place("/in/1.jpg").in_burst());
    grouping.clear();
    EXPECT_EQ(grouping.size(), 0u);
    EXPECT_FALSE(grouping.place("/in/1.jpg").in_burst());
}

TEST(BurstGrouping, TheSharpestIsTheFirstOfEqualScoresInCaptureOrder) {
    BurstGrouping grouping;
    grouping.add(shot("c.jpg", 600, 7, 40));
    grouping.add(shot("b.jpg", 300, 7, 40));
    grouping.add(shot("a.jpg", 300, 7, 10));  // same time as b: name decides the order
    EXPECT_EQ(grouping.place("/in/a.jpg").frame, 1);
    EXPECT_EQ(grouping.place("/in/b.jpg").frame, 2);
    EXPECT_TRUE(grouping.place("/in/b.jpg").sharpest);
    EXPECT_FALSE(grouping.place("/in/c.jpg").sharpest);
}

TEST(BurstRule, FramesUnderTheShareOfTheSharpestAndNeverTheSharpest) {
    const BurstPlace frame{1, 3, 2, false, 200};
    const BurstPlace sharpest{1, 3, 1, true, 200};
    const BurstPlace single{0, 1, 1, false, 50};
    struct Case {
        BurstPlace place;
        double score;
        double percent;
        bool moved;
    };
    for (const Case c : {Case{frame, 139, 70, true}, Case{frame, 140, 70, false}, Case{frame, 141, 70, false},
                         Case{frame, 10, 0, false}, Case{frame, 199, 100, true}, Case{sharpest, 200, 100, false},
                         Case{sharpest, 200, 150, false}, Case{single, 1, 90, false}}) {
        EXPECT_EQ(under_share_of_sharpest(c.place, c.score, c.percent), c.moved)
            << "score " << c.score << " at " << c.percent << " %, sharpest " << c.place.sharpest;
    }
}

// The rule in a filter session: its count, what it would move, and the filter itself.
TEST(BurstRule, AFilterSessionMovesTheFramesUnderTheShareAndNeverTheSharpest) {
    const TempDir in, out;
    const std::uint64_t a = 0x00FF00FF00FF00FFull;
    // One burst of four frames (scores 100, 20, 55, 45: the sharpest scores 100), a single shot
    // scoring 30 and a frame-alike without a capture time scoring 10.
    std::vector<ImageRecord> records{shot("f1.jpg", 0, a, 20), shot("f2.jpg", 300, a, 100), shot("f3.jpg", 600, a, 55),
                                     shot("f4.jpg", 900, a, 45), shot("single.jpg", 60000, ~a, 30),
                                     shot("untimed.jpg", std::nullopt, a, 10)};
    for (auto& record : records) {
        record.image_path = in / record.image_name;
        write_text(record.image_path, record.image_name);
    }
    FilterSession session;
    session.set_threshold(15);
    session.add(records);
    EXPECT_EQ(session.count().moving, 1u);  // only the untimed shot is under 15
    session.set_burst_percent(50);          // frames under 50: f1 (20) and f4 (45)
    EXPECT_EQ(session.count().moving, 3u);
    std::set<std::string> would;
    for (std::size_t i = 0; i < session.size(); ++i) {
        if (session.would_move(i, 15)) would.insert(session.record(i).image_name);
    }
    EXPECT_EQ(would, (std::set<std::string>{"f1.jpg", "f4.jpg", "untimed.jpg"}));
    // At 100 % every frame but the sharpest; keep marks still win.
    session.set_burst_percent(100);
    EXPECT_EQ(session.count().moving, 4u);
    session.set_keep(std::vector<std::size_t>{2}, true);  // f3
    EXPECT_EQ(session.count().moving, 3u);
    EXPECT_EQ(session.count().kept, 1u);

    const SessionReport report = session.filter(15, out.path(), session.name_order());
    EXPECT_EQ(report.moved, 3u);
    EXPECT_EQ(report.kept, 1u);
    for (const char* moved : {"f1.jpg", "f4.jpg", "untimed.jpg"}) EXPECT_TRUE(fs::exists(out / moved)) << moved;
    for (const char* stays : {"f2.jpg", "f3.jpg", "single.jpg"}) EXPECT_TRUE(fs::exists(in / stays)) << stays;
}

TEST(BurstRule, TheCountFollowsAFrameThatArrivesLater) {
    const std::uint64_t a = 0x00FF00FF00FF00FFull;
    FilterSession session;
    session.set_threshold(0);
    session.set_burst_percent(80);
    session.add({shot("f1.jpg", 0, a, 50)});
    EXPECT_EQ(session.count().moving, 0u);  // alone: a single shot
    session.add({shot("f2.jpg", 400, a, 90)});
    EXPECT_EQ(session.count().moving, 1u);  // now in a burst under 80 % of 90
    EXPECT_TRUE(session.burst_place(1).sharpest);
}

// Scores a folder through the processor and groups what it delivers, as the window does.
std::vector<ImageRecord> score_folder(const fs::path& folder) {
    ImageProcessor processor(nullptr);
    processor.start(folder, Algorithm::laplacian, 0);
    std::vector<ImageRecord> records;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!processor.is_done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    processor.join();
    for (auto& record : processor.images.take_all()) records.push_back(record);
    return records;
}

TEST(Bursts, AGeneratedSequenceFormsOneBurstWithTheLeastBlurredFramePicked) {
    const TempDir dir;
    // Burst 1: six frames 0.3 s apart, the scene moving 3 px a frame, blur varying; frame 4 sharp.
    const std::vector<double> sigmas{1.6, 1.0, 2.2, 0.0, 0.7, 1.3};
    for (int i = 0; i < 6; ++i) write_bytes(dir / numbered("burst_a_", i, ".jpg"), jpeg_taken_at(burst_frame(1, i, sigmas[i]), 300 * i));
    // 10 s after the last frame, the same scene again: a burst of its own (frame 2 sharpest).
    for (int i = 0; i < 3; ++i) {
        write_bytes(dir / numbered("burst_b_", i, ".jpg"), jpeg_taken_at(burst_frame(1, 6 + i, i == 1 ? 0.0 : 1.5), 11500 + 300 * i));
    }
    // 1 s later, another scene: a single shot.
    write_bytes(dir / "other_scene.jpg", jpeg_taken_at(burst_frame(9, 0, 0), 12600));
    // Frames of the first scene without a capture time: single shots.
    write_bytes(dir / "no_time_1.jpg", encode(".jpg", burst_frame(1, 1, 0)));
    write_bytes(dir / "no_time_2.jpg", encode(".jpg", burst_frame(1, 2, 0)));

    const std::vector<ImageRecord> records = score_folder(dir.path());
    ASSERT_EQ(records.size(), 12u);
    std::map<std::string, ImageRecord> by_name;
    for (const auto& record : records) {
        by_name[record.image_name] = record;
        EXPECT_TRUE(record.perceptual_hash) << record.image_name;
        EXPECT_EQ(record.thumbnail.width, THUMBNAIL_LONG_SIDE) << record.image_name;
    }
    BurstGrouping grouping;
    for (const auto& record : records) grouping.add(record);
    EXPECT_EQ(grouping.burst_count(), 2);

    const auto place = [&](const std::string& name) { return grouping.place(by_name.at(name).image_path); };
    for (int i = 0; i < 6; ++i) {
        const std::string name = numbered("burst_a_", i, ".jpg");
        EXPECT_EQ(by_name.at(name).capture_time_ms.value_or(0) - by_name.at("burst_a_0.jpg").capture_time_ms.value_or(0), 300 * i);
        EXPECT_EQ(place(name).burst, 1) << name;
        EXPECT_EQ(place(name).size, 6) << name;
        EXPECT_EQ(place(name).frame, i + 1) << name;
        EXPECT_EQ(place(name).sharpest, i == 3) << name;
    }
    // The sharpest is the highest score, which the unblurred frame has.
    double best = 0;
    for (int i = 0; i < 6; ++i) best = std::max(best, by_name.at(numbered("burst_a_", i, ".jpg")).blurriness);
    EXPECT_EQ(by_name.at("burst_a_3.jpg").blurriness, best);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(place(numbered("burst_b_", i, ".jpg")), (BurstPlace{2, 3, i + 1, i == 1, by_name.at("burst_b_1.jpg").blurriness}));
    }
    for (const char* single : {"other_scene.jpg", "no_time_1.jpg", "no_time_2.jpg"}) EXPECT_FALSE(place(single).in_burst()) << single;

    // The relative rule at 60 %: the frames of burst 1 scoring under 60 % of frame 4's, computed
    // here from the scores; never frame 4.
    std::set<std::string> expected_moved, moved;
    for (const auto& record : records) {
        if (record.image_name.starts_with("burst_a_") && record.blurriness < 0.6 * best) expected_moved.insert(record.image_name);
        if (under_share_of_sharpest(place(record.image_name), record.blurriness, 60)) moved.insert(record.image_name);
    }
    for (int i = 0; i < 3; ++i) {  // burst 2's blurred frames count too
        const auto name = numbered("burst_b_", i, ".jpg");
        if (by_name.at(name).blurriness < 0.6 * by_name.at("burst_b_1.jpg").blurriness) expected_moved.insert(name);
    }
    EXPECT_FALSE(expected_moved.empty());
    EXPECT_EQ(moved, expected_moved);
    EXPECT_FALSE(moved.contains("burst_a_3.jpg"));
    EXPECT_FALSE(moved.contains("burst_b_1.jpg"));
}

}  // namespace
}  // namespace sharpsift
