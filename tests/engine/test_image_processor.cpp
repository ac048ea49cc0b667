// Tests of ImageProcessor: runs, queues, progress, cancel.
#include "support/fixtures.hpp"
#include "support/format_fixtures.hpp"
#include "engine/metrics/focus.hpp"
#include "engine/decode/image_file.hpp"
#include "engine/run/image_processor.hpp"
#include "engine/metrics/lib.hpp"
#include "engine/run/scoring_slots.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace sharpsift {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string DONE_LINE = "Image processing done!\n";

// What one run delivered, drained the way the window drains it.
struct Drained {
    std::vector<std::string> logs;
    std::vector<ImageRecord> images;
    std::vector<RunEnd> ends;

    void drain(ImageProcessor& processor) {
        for (auto& line : processor.logs.take_all()) logs.push_back(line);
        for (auto& record : processor.images.take_all()) images.push_back(record);
        for (auto& end : processor.ends.take_all()) ends.push_back(end);
    }
    std::map<std::string, double> scores() const {
        std::map<std::string, double> out;
        for (const auto& record : images) out[record.image_name] = record.blurriness;
        return out;
    }
    long count(const std::string& line) const { return std::count(logs.begin(), logs.end(), line); }
};

// Polls like the window until the run is done, then polls a few more times.
Drained run_to_end(ImageProcessor& processor, Drained drained = {}) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!processor.is_done() && std::chrono::steady_clock::now() < deadline) {
        drained.drain(processor);
        std::this_thread::sleep_for(5ms);
    }
    for (int i = 0; i < 3; ++i) {
        processor.get_progress();
        drained.drain(processor);
    }
    return drained;
}

double expected_score(const fs::path& path, const std::string& algorithm) {
    return is_image_blurry(cv::imread(path.string()), algorithm, 0).score;
}

class Processor : public ::testing::Test {
protected:
    test::TempDir dir{"processor"};
    std::ostringstream echo;
    ImageProcessor processor{&echo};
};

TEST_F(Processor, NewProcessorIsIdle) {
    EXPECT_EQ(processor.max_progress(), 0);
    EXPECT_TRUE(processor.is_done());
    EXPECT_EQ(processor.get_progress(), 0);
    EXPECT_TRUE(processor.logs.empty());
}

TEST_F(Processor, MatchesOnlyTheFourEndingsCaseInsensitively) {
    for (const char* name : {"a.PNG", "b.Jpeg", "c.bmp"}) test::write_image(dir / name, test::noise_colour(8, 8, 1));
    for (const char* name : {"d.gif", "e.png.txt", "f.jpg.bak", "jpg"}) test::write_text(dir / name, "not scored");
    processor.start(dir.path(), Algorithm::laplacian, 600);
    EXPECT_EQ(processor.max_progress(), 3);
    std::vector<fs::path> names = processor.image_filenames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<fs::path>{"a.PNG", "b.Jpeg", "c.bmp"}));
    const Drained drained = run_to_end(processor);
    EXPECT_EQ(drained.images.size(), 3u);
}

TEST_F(Processor, FolderWithoutImagesIsDoneAtOnceAndLogsNothing) {
    test::write_text(dir / "notes.txt", "hello");
    processor.start(dir.path(), Algorithm::laplacian, 600);
    EXPECT_EQ(processor.max_progress(), 0);
    EXPECT_TRUE(processor.is_done());
    EXPECT_EQ(processor.get_progress(), 0);
    EXPECT_TRUE(processor.logs.empty());
    EXPECT_EQ(echo.str(), "");
}

TEST_F(Processor, ScoresEveryImageAndReportsEachBadFileOnce) {
    const std::vector<std::string> good{"one.png", "two.jpg", "three.bmp", "four.jpeg"};
    for (std::size_t i = 0; i < good.size(); ++i) {
        test::write_image(dir / good[i], test::noise_colour(40 + static_cast<int>(i), 37, static_cast<unsigned>(i)));
    }
    test::write_text(dir / "x.jpg", "damaged");
    processor.start(dir.path(), Algorithm::sobel, 70);
    const Drained drained = run_to_end(processor);

    EXPECT_EQ(processor.get_progress(), 5);
    ASSERT_EQ(drained.images.size(), 4u);
    for (const auto& name : good) {
        EXPECT_EQ(drained.scores().at(name), expected_score(dir / name, "sobel")) << name;
    }
    for (const auto& record : drained.images) {
        EXPECT_EQ(record.image_path, dir.path() / record.image_name);
        EXPECT_EQ(record.size_bytes, test::read_bytes(record.image_path).size()) << record.image_name;
    }

    // One error line for x.jpg, then the done line once, after every other line.
    ASSERT_EQ(drained.logs.size(), 2u);
    EXPECT_TRUE(drained.logs[0].starts_with("Error processing image: x.jpg, ")) << drained.logs[0];
    EXPECT_EQ(drained.logs[1], DONE_LINE);
    // Each line is echoed followed by an empty line.
    EXPECT_EQ(echo.str(), drained.logs[0] + "\n" + DONE_LINE + "\n");
}

// A bad file whose name holds a line break is still one line, the name escaped.
TEST_F(Processor, AnErrorLineNamesTheFileOnOneLine) {
    test::write_text(dir / "two\nlines.jpg", "damaged");
    processor.start(dir.path(), Algorithm::sobel, 70);
    const Drained drained = run_to_end(processor);
    ASSERT_EQ(drained.logs.size(), 2u);
    EXPECT_TRUE(drained.logs[0].starts_with("Error processing image: two\\nlines.jpg, ")) << drained.logs[0];
    EXPECT_EQ(drained.logs[0].find('\n'), drained.logs[0].size() - 1) << drained.logs[0];  // the line's own end only
}

TEST_F(Processor, BadInputsNeverStopTheRun) {
    const cv::Mat image = test::noise_colour(32, 32, 3);
    const auto jpeg = test::encode(".jpg", image);
    const auto png = test::encode(".png", image);
    test::write_image(dir / "good.png", image);
    test::write_bytes(dir / "zero.jpg", {});
    test::write_bytes(dir / "truncated.jpg", std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + jpeg.size() / 2));
    test::write_bytes(dir / "truncated.png", std::vector<std::uint8_t>(png.begin(), png.begin() + png.size() / 2));
    test::write_text(dir / "text.bmp", "BM but not really");
    fs::create_directory(dir / "folder.jpeg");
    fs::create_symlink(dir / "deleted-before-reading.png", dir / "gone.png");  // dangling

    const std::set<std::string> bad{"zero.jpg", "truncated.jpg", "truncated.png", "text.bmp", "folder.jpeg", "gone.png"};
    for (const Algorithm algorithm : {Algorithm::fourier, Algorithm::focus}) {
        SCOPED_TRACE(algorithm_name(algorithm));
        processor.start(dir.path(), algorithm, get_default_threshold(algorithm));
        const Drained drained = run_to_end(processor);

        EXPECT_EQ(processor.get_progress(), 7);
        ASSERT_EQ(drained.images.size(), 1u);
        EXPECT_EQ(drained.images[0].image_name, "good.png");
        std::set<std::string> reported;
        for (const auto& line : drained.logs) {
            if (line == DONE_LINE) continue;
            ASSERT_TRUE(line.starts_with("Error processing image: ")) << line;
            ASSERT_TRUE(line.ends_with("\n"));
            EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
            const auto name_end = line.find(", ", 24);
            reported.insert(line.substr(24, name_end - 24));
        }
        EXPECT_EQ(reported, bad);
        EXPECT_EQ(drained.logs.size(), bad.size() + 1);
    }
}

// "focus" judges the picture at its own 100 %: a large JPEG is decoded at full size (its luma
// alone), a PNG whole; the records hold exactly the scores of those decodes.
TEST_F(Processor, FocusScoresJpegsDecodedAtFullSize) {
    cv::Mat scene;
    cv::cvtColor(test::shapes_grey(1500, 4000, 8, 300), scene, cv::COLOR_GRAY2BGR);
    test::write_image(dir / "big.jpg", scene);
    test::write_image(dir / "big.png", scene);
    processor.start(dir.path(), Algorithm::focus, FOCUS_DEFAULT_THRESHOLD);
    const Drained drained = run_to_end(processor);
    ASSERT_EQ(drained.images.size(), 2u);

    ImageFileReader reader;
    FocusWorkspace workspace;
    reader.open(dir / "big.jpg", focus_decode_long_side());
    const cv::Mat& luma = reader.decode_grey();
    EXPECT_EQ(luma.size(), cv::Size(4000, 1500));
    EXPECT_EQ(drained.scores().at("big.jpg"), focus_score(luma, workspace));
    EXPECT_EQ(drained.scores().at("big.png"), expected_score(dir / "big.png", "focus"));
    EXPECT_GT(drained.scores().at("big.png"), FOCUS_DEFAULT_THRESHOLD);
}

// A RAW+JPEG pair whose JPEG can't be decoded (cut short) is scored from its RAW: one line says
// the JPEG failed and the RAW is scored instead, and the record is the RAW's, with the JPEG and
// the sidecar moving with it. When the RAW fails too, that is a second line.
TEST_F(Processor, APairWhoseJpegFailsIsScoredFromItsRaw) {
    const cv::Mat photo = test::noise_colour(48, 64, 21);
    const auto jpeg = test::encode(".jpg", photo);
    for (const char* name : {"IMG_1.jpg", "IMG_2.jpg"}) {
        test::write_bytes(dir / name, std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2)));
    }
    test::write_dng(dir / "IMG_1.dng", {.cfa = test::bayer_mosaic(photo), .preview = photo});
    test::write_text(dir / "IMG_1.xmp", "sidecar");
    test::write_bytes(dir / "IMG_2.dng", std::vector<std::uint8_t>(3000, 0x5A));  // no RAW either
    // The RAW alone, in a folder of its own.
    test::TempDir solo("processor-solo");
    fs::copy_file(dir / "IMG_1.dng", solo / "IMG_1.dng");
    processor.start(solo.path(), Algorithm::laplacian, 600, {.all_formats = true});
    const Drained alone = run_to_end(processor);
    ASSERT_EQ(alone.images.size(), 1u);
    const double solo_score = alone.images.front().blurriness;
    for (const bool all_formats : {true, false}) {
        SCOPED_TRACE(all_formats);
        processor.start(dir.path(), Algorithm::laplacian, 600, {.all_formats = all_formats});
        const Drained drained = run_to_end(processor);
        ASSERT_EQ(drained.images.size(), 1u);
        const ImageRecord& record = drained.images.front();
        EXPECT_EQ(record.image_name, "IMG_1.dng");
        EXPECT_EQ(record.blurriness, solo_score);  // as the RAW scores alone
        EXPECT_EQ(record.companions, (std::vector<fs::path>{dir / "IMG_1.jpg", dir / "IMG_1.xmp"}));
        std::vector<std::string> lines = drained.logs;
        std::sort(lines.begin(), lines.end());
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_TRUE(lines[0].starts_with("Error processing image: IMG_1.jpg, truncated JPEG")) << lines[0];
        EXPECT_TRUE(lines[0].ends_with("; its RAW IMG_1.dng is scored instead\n")) << lines[0];
        EXPECT_TRUE(lines[1].starts_with("Error processing image: IMG_2.dng, ")) << lines[1];
        EXPECT_TRUE(lines[2].starts_with("Error processing image: IMG_2.jpg, truncated JPEG")) << lines[2];
        EXPECT_TRUE(lines[2].ends_with("; its RAW IMG_2.dng is scored instead\n")) << lines[2];
        EXPECT_EQ(lines[3], DONE_LINE);
    }
}

// The formats cameras and phones write, on request: each shot scored once (a RAW+JPEG pair from
// its JPEG), each bad file one error line, and the run goes on.
TEST_F(Processor, AllFormatsScoreEachShotOnceAndEachBadFileIsOneLine) {
    const cv::Mat photo = test::noise_colour(48, 64, 3);
    test::write_image(dir / "IMG_1.JPG", photo);
    test::write_bytes(dir / "IMG_1.DNG", std::vector<std::uint8_t>(3000, 0x5A));  // paired: never read
    test::write_text(dir / "IMG_1.xmp", "sidecar");
    test::DngContents raw;
    raw.cfa = test::bayer_mosaic(photo);
    test::write_dng(dir / "solo.dng", raw);
    test::write_image(dir / "scan.tiff", photo);
    test::write_image(dir / "web.webp", photo);
    std::string why_not;
    const auto heic = test::encode_heic(photo, 6, why_not);
    if (heic) test::write_bytes(dir / "phone.HEIC", *heic);
    // Bad ones: a damaged RAW, a RAW without preview whose data is cut short, a huge TIFF header,
    // a HEIF that isn't one.
    test::write_bytes(dir / "damaged.CR2", std::vector<std::uint8_t>(5000, 0x33));
    raw.raw_bytes = 1000;
    test::write_dng(dir / "cut-data.dng", raw);
    test::write_tiff_header_only(dir / "huge.tif", 100000, 100000);
    test::write_text(dir / "fake.heic", "no HEIF here");

    processor.start(dir.path(), Algorithm::laplacian, 600, {.all_formats = true});
    const std::size_t good = heic ? 5 : 4;
    EXPECT_EQ(processor.max_progress(), static_cast<int>(good + 4));
    const Drained drained = run_to_end(processor);

    std::set<std::string> scored;
    for (const auto& record : drained.images) scored.insert(record.image_name);
    std::set<std::string> expected{"IMG_1.JPG", "solo.dng", "scan.tiff", "web.webp"};
    if (heic) expected.insert("phone.HEIC");
    EXPECT_EQ(scored, expected);
    const auto pair = std::find_if(drained.images.begin(), drained.images.end(),
                                   [](const ImageRecord& r) { return r.image_name == "IMG_1.JPG"; });
    ASSERT_NE(pair, drained.images.end());
    EXPECT_EQ(pair->blurriness, expected_score(dir / "IMG_1.JPG", "laplacian"));
    EXPECT_EQ(pair->companions, (std::vector<fs::path>{dir / "IMG_1.DNG", dir / "IMG_1.xmp"}));
    EXPECT_EQ(drained.scores().at("scan.tiff"), expected_score(dir / "scan.tiff", "laplacian"));

    std::set<std::string> failed;
    for (const auto& line : drained.logs) {
        if (line == DONE_LINE) continue;
        ASSERT_TRUE(line.starts_with("Error processing image: ")) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        failed.insert(line.substr(24, line.find(',') - 24));
    }
    EXPECT_EQ(failed, (std::set<std::string>{"damaged.CR2", "cut-data.dng", "huge.tif", "fake.heic"}));
    EXPECT_EQ(drained.logs.size(), 5u);
    EXPECT_EQ(drained.count(DONE_LINE), 1);

    // Without the option the same folder is what it always was: the classic formats only.
    processor.start(dir.path(), Algorithm::laplacian, 600);
    EXPECT_EQ(processor.image_filenames(), (std::vector<fs::path>{"IMG_1.JPG"}));
}

TEST_F(Processor, UnknownAlgorithmIsRefusedBeforeAnyRun) {
    // A name is parsed once, where it comes in; the processor is only ever given a metric.
    test::write_image(dir / "a.png", test::noise_colour(8, 8, 1));
    try {
        processor.start(dir.path(), parse_algorithm("Sobel"), 70);
        ADD_FAILURE() << "no error";
    } catch (const InvalidAlgorithm& e) {
        EXPECT_STREQ(e.what(), "Invalid algorithm: Sobel");
    }
    EXPECT_EQ(processor.max_progress(), 0);
    EXPECT_TRUE(processor.image_filenames().empty());
}

TEST_F(Processor, FolderTextEndingWithASeparatorGetsNoSecondOne) {
    test::write_image(dir / "a.png", test::noise_colour(8, 8, 1));
    const std::string folder = dir.path().string() + "/";
    processor.start(folder, Algorithm::laplacian, 600);
    const Drained drained = run_to_end(processor);
    ASSERT_EQ(drained.images.size(), 1u);
    EXPECT_EQ(drained.images[0].image_path.string(), folder + "a.png");
}

TEST_F(Processor, UnlistableFolderRaisesAndKeepsThePreviousRun) {
    test::write_image(dir / "a.png", test::noise_colour(8, 8, 1));
    processor.start(dir.path(), Algorithm::laplacian, 600);
    run_to_end(processor);
    processor.log("kept\n");
    EXPECT_THROW(processor.start(dir / "missing", Algorithm::laplacian, 600), fs::filesystem_error);
    EXPECT_THROW(processor.start("", Algorithm::laplacian, 600), fs::filesystem_error);
    EXPECT_EQ(processor.max_progress(), 1);
    EXPECT_EQ(processor.image_filenames(), std::vector<fs::path>{"a.png"});
    EXPECT_EQ(processor.logs.try_pop(), "kept\n");
    EXPECT_TRUE(processor.is_done());
}

// Enough work that a run is still going when the test acts on it.
void write_many(const test::TempDir& dir, const std::string& prefix, int count, int side) {
    for (int i = 0; i < count; ++i) {
        test::write_image(dir / test::numbered(prefix, i, ".png"), test::noise_colour(side, side, static_cast<unsigned>(i)));
    }
}

TEST_F(Processor, StartWhileRunningRaisesAndChangesNothing) {
    write_many(dir, "img", 40, 200);
    processor.start(dir.path(), Algorithm::fourier, 50000);
    if (processor.is_done()) GTEST_SKIP() << "the run finished before the test could act";
    try {
        processor.start(dir.path(), Algorithm::sobel, 70);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ImageProcessor is already running");
    }
    EXPECT_EQ(processor.algorithm(), Algorithm::fourier);
    processor.cancel();
}

TEST_F(Processor, CancelEndsTheRunAtOnceWithoutTheDoneLine) {
    write_many(dir, "img", 48, 200);
    processor.start(dir.path(), Algorithm::fourier, 50000);
    processor.cancel();
    EXPECT_TRUE(processor.is_done());  // even while up to a core's worth of tasks still execute
    EXPECT_EQ(processor.get_progress(), processor.max_progress());
    processor.join();
    Drained drained;
    drained.drain(processor);
    EXPECT_EQ(drained.count(DONE_LINE), 0);
    EXPECT_TRUE(drained.ends.empty());
    EXPECT_EQ(echo.str().find(DONE_LINE), std::string::npos);
}

TEST_F(Processor, FinishedRunCancelledBeforeAnyQueryGetsNoDoneLine) {
    write_many(dir, "img", 3, 16);
    processor.start(dir.path(), Algorithm::laplacian, 600);
    processor.join();  // every task finished, but no query has noticed
    processor.cancel();
    EXPECT_TRUE(processor.is_done());
    EXPECT_TRUE(processor.logs.empty());
    EXPECT_EQ(echo.str(), "");
}

// A Load pressed while a run is going: the cancelled run's tasks that were already executing
// finish later, and none of their records or error lines may reach the new run's queues.
TEST_F(Processor, LateResultsOfACancelledRunNeverReachTheNextRun) {
    test::TempDir first("first");
    test::TempDir second("second");
    write_many(first, "old", 40, 256);
    for (int i = 0; i < 8; ++i) test::write_text(first / test::numbered("old-bad", i, ".jpg"), "x");
    write_many(second, "new", 5, 32);

    processor.start(first.path(), Algorithm::fourier, 50000);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (processor.images.empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    processor.cancel();
    processor.start(second.path(), Algorithm::laplacian, 600);
    Drained drained = run_to_end(processor);
    processor.join();  // the first run's executing tasks have all ended now
    drained.drain(processor);

    ASSERT_EQ(drained.images.size(), 5u);
    for (const auto& record : drained.images) EXPECT_TRUE(record.image_name.starts_with("new")) << record.image_name;
    EXPECT_EQ(drained.logs, std::vector<std::string>{DONE_LINE});
    for (const auto& record : drained.images) {
        EXPECT_EQ(record.blurriness, expected_score(record.image_path, "laplacian"));  // the new run's algorithm
    }
}

TEST_F(Processor, DoneLineOncePerCompletedRun) {
    write_many(dir, "img", 3, 16);
    for (int run = 0; run < 3; ++run) {
        processor.start(dir.path(), Algorithm::sobel, 70);
        const Drained drained = run_to_end(processor);
        EXPECT_EQ(drained.count(DONE_LINE), 1) << "run " << run;
        EXPECT_EQ(drained.images.size(), 3u);
    }
}

// Files named like images that would hang, blow up or fool the engine: each is one error line,
// and the run goes on to its end.
TEST_F(Processor, HostileFilesAreOneErrorLineEachAndTheRunGoesOn) {
    const cv::Mat small = test::noise_colour(16, 16, 5);
    test::write_image(dir / "good.png", test::noise_colour(40, 30, 6));
    std::map<std::string, std::string> reasons{
        {"bomb.png", "image too large: 30000 x 30000 pixels"},
        {"bomb.jpg", "image too large: 30000 x 30000 pixels"},
        {"padded.jpg", "truncated JPEG: the image data ends before its last row"},
        {"huge.jpg", "file too large to decode: 3221225472 bytes"},
    };
    test::write_bytes(dir / "bomb.png", test::png_claiming(test::encode(".png", small), 30000, 30000));
    test::write_bytes(dir / "bomb.jpg", test::jpeg_claiming(test::encode(".jpg", small), 30000, 30000));
    test::write_bytes(dir / "padded.jpg", test::jpeg_claiming(test::encode(".jpg", small), 4000, 3000));
    test::write_bytes(dir / "huge.jpg", test::encode(".jpg", small));
    fs::resize_file(dir / "huge.jpg", std::uint64_t{3} << 30);  // sparse: no room taken on disk
    if (test::make_fifo(dir / "pipe.jpg")) reasons["pipe.jpg"] = "cannot open file: it is a named pipe, not a regular file";

    processor.start(dir.path(), Algorithm::fourier, 50000);
    const Drained drained = run_to_end(processor);

    ASSERT_EQ(drained.images.size(), 1u);
    EXPECT_EQ(drained.images[0].image_name, "good.png");
    EXPECT_EQ(processor.get_progress(), processor.max_progress());
    for (const auto& [name, reason] : reasons) {
        const std::string prefix = "Error processing image: " + name + ", " + reason;
        EXPECT_EQ(std::count_if(drained.logs.begin(), drained.logs.end(), [&](const std::string& line) { return line.starts_with(prefix); }), 1)
            << prefix;
    }
    EXPECT_EQ(drained.logs.size(), reasons.size() + 1);
    EXPECT_EQ(drained.count(DONE_LINE), 1);
}

// The images in flight never hold more than the memory budget together: with room for one and a
// half images, two slots score one image at a time, and an image larger than the whole budget is
// refused with one line.
TEST(ProcessorMemory, ImagesWaitForMemoryInsteadOfExhaustingIt) {
    test::TempDir dir("budget");
    const cv::Mat picture = test::noise_colour(120, 160, 1);
    for (int i = 0; i < 4; ++i) test::write_image(dir / test::numbered("same", i, ".png"), picture);
    test::write_image(dir / "big.png", test::noise_colour(400, 400, 9));
    ImageFileReader reader;
    const std::size_t one = scoring_memory_bytes(reader.open(dir / "same0.png"), Algorithm::fourier);
    ASSERT_GT(scoring_memory_bytes(reader.open(dir / "big.png"), Algorithm::fourier), one + one / 2);

    std::ostringstream echo;
    ProcessorSettings settings;
    settings.parallel_scoring = 2;
    settings.memory_budget = one + one / 2;
    ImageProcessor processor(&echo, settings);
    processor.start(dir.path(), Algorithm::fourier, 50000);
    const Drained drained = run_to_end(processor);
    processor.join();

    EXPECT_EQ(drained.images.size(), 4u);
    ASSERT_EQ(drained.logs.size(), 2u);
    EXPECT_TRUE(drained.logs[0].starts_with("Error processing image: big.png, not enough memory to decode and score this image: it needs about "))
        << drained.logs[0];
    EXPECT_EQ(drained.logs[1], DONE_LINE);
    const auto usage = processor.slot_usage();
    EXPECT_EQ(usage.peak_reserved_bytes, one);
    EXPECT_LE(usage.peak_leased, 2u);
}

// Impatient Loads: twenty starts, each cancelled at a random moment, with and without the score
// cache (whose look-ups run on the starter thread). The processor's threads stay its pool and a
// starter or two, at most one image per slot is ever in flight, and once the last cancelled image
// has stopped, nothing is held.
TEST(ProcessorStress, StartAndCancelKeepThreadsAndSlotsFlat) {
    for (const bool cache : {false, true}) {
        SCOPED_TRACE(cache ? "with the score cache" : "without the score cache");
        test::TempDir dir("stress");
        write_many(dir, "img", 24, 200);
        const auto baseline = test::thread_count();
        if (!baseline) GTEST_SKIP() << "no /proc/self/task here";
        std::ostringstream echo;
        ProcessorSettings settings;
        settings.parallel_scoring = 2;
        settings.use_score_cache = cache;
        settings.score_cache_file = dir.path() / "cache" / "scores.sqlite3";
        ImageProcessor processor(&echo, settings);

        std::atomic<bool> sampling{true};
        std::size_t most_threads = 0;
        std::size_t most_leased = 0;
        std::thread sampler([&] {
            while (sampling) {
                most_threads = std::max(most_threads, test::thread_count().value_or(0));
                most_leased = std::max(most_leased, processor.slot_usage().leased);
                std::this_thread::sleep_for(1ms);
            }
        });
        std::mt19937 random(7);
        for (int cycle = 0; cycle < 20; ++cycle) {
            processor.start(dir.path(), Algorithm::fourier, 50000);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
            processor.cancel();
            processor.images.clear();  // as a new Load would: what arrived before the cancel
            processor.logs.clear();
        }
        processor.join();
        sampling = false;
        sampler.join();

        // The sampler, the pool's workers, and the starters of a cancelled run and of the next one.
        EXPECT_LE(most_threads, *baseline + 1 + NUM_THREADS + 2);
        EXPECT_LE(most_leased, 2u);
        const auto usage = processor.slot_usage();
        EXPECT_LE(usage.peak_leased, 2u);
        EXPECT_EQ(usage.leased, 0u);
        EXPECT_EQ(usage.reserved_bytes, 0u);
        EXPECT_EQ(usage.with_buffers, 0u);
        EXPECT_TRUE(processor.images.empty());  // nothing of a cancelled run arrived after its cancel
        EXPECT_EQ(echo.str().find(DONE_LINE), std::string::npos);
    }
}

TEST_F(Processor, BuffersAreGivenBackWhenARunEnds) {
    write_many(dir, "img", 6, 300);
    processor.start(dir.path(), Algorithm::fourier, 50000);
    run_to_end(processor);
    processor.join();
    auto usage = processor.slot_usage();
    EXPECT_GT(usage.peak_reserved_bytes, 0u);  // the slots did hold the images' memory
    EXPECT_EQ(usage.with_buffers, 0u);
    EXPECT_EQ(usage.reserved_bytes, 0u);

    processor.start(dir.path(), Algorithm::fourier, 50000);
    processor.cancel();
    processor.join();
    usage = processor.slot_usage();
    EXPECT_EQ(usage.with_buffers, 0u);
    EXPECT_EQ(usage.reserved_bytes, 0u);
}

// A system out of threads (a low process limit): the run ends with one line, and the program,
// and later runs, go on.
TEST(ProcessorThreads, ThreadsThatCannotStartFailTheRunNotTheProgram) {
    test::TempDir dir("threads");
    write_many(dir, "img", 3, 32);
    const std::string unavailable = std::make_error_code(std::errc::resource_unavailable_try_again).message();
    struct Case {
        const char* description;
        std::function<bool(int call)> refuse;  // calls 0 to 15 start the workers, 16 the starter
        std::string line;
        bool scores;
    };
    const std::vector<Case> cases{
        {"no thread at all", [](int) { return true; },
         "Error starting image processing: could not start the worker threads: " + unavailable + "\n", false},
        {"the workers but no starter", [](int call) { return call == 16; },
         "Error starting image processing: could not start a thread: " + unavailable + "\n", false},
        {"three workers only", [](int call) { return call == 3; },
         "Scoring on 3 of 16 worker threads: could not start more: " + unavailable + "\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        std::atomic<int> calls{0};
        std::atomic<bool> system_recovered{false};
        const ThreadLauncher launcher = [&](std::function<void()> body) {
            if (!system_recovered && c.refuse(calls++)) {
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            return std::thread(std::move(body));
        };
        std::ostringstream echo;
        ProcessorSettings settings;
        settings.launch_thread = launcher;
        ImageProcessor processor(&echo, settings);
        processor.start(dir.path(), Algorithm::laplacian, 600);
        Drained drained = run_to_end(processor);
        ASSERT_FALSE(drained.logs.empty());
        EXPECT_EQ(drained.logs[0], c.line);
        EXPECT_EQ(drained.images.size(), c.scores ? 3u : 0u);
        EXPECT_EQ(drained.count(DONE_LINE), c.scores ? 1 : 0);
        EXPECT_EQ(drained.logs.size(), c.scores ? 2u : 1u);
        // The run's end as data: one, saying whether it started, whatever its lines say.
        ASSERT_EQ(drained.ends.size(), 1u);
        EXPECT_EQ(drained.ends[0].started, c.scores);
        EXPECT_EQ(drained.ends[0].listed, 3u);

        system_recovered = true;
        processor.start(dir.path(), Algorithm::laplacian, 600);
        drained = run_to_end(processor);
        EXPECT_EQ(drained.images.size(), 3u);
        EXPECT_EQ(drained.logs, std::vector<std::string>{DONE_LINE});
        ASSERT_EQ(drained.ends.size(), 1u);
        EXPECT_TRUE(drained.ends[0].started);
    }
}

}  // namespace
}  // namespace sharpsift
