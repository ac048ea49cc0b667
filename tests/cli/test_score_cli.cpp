// Tests of sharpsift-score: options, output lines and exit status.
#include "support/fixtures.hpp"
#include "support/format_fixtures.hpp"
#include "engine/metrics/lib.hpp"
#include "cli/score_cli.hpp"
#include "score_cli_run.hpp"
#include "engine/score_text.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace sharpsift {
namespace {

using Result = test::CliResult;
using test::sorted_lines;

Result run(const std::vector<std::string>& args) { return test::run_cli(args); }

class ScoreCli : public ::testing::Test {
protected:
    test::TempDir dir{"cli"};
    void SetUp() override {
        test::write_image(dir / "flat.png", test::uniform_bgr(20, 20, 90));       // scores 0
        test::write_image(dir / "noise.png", test::noise_colour(20, 20, 9));     // scores high
    }
    std::string line(const std::string& name, const std::string& algorithm, double threshold) {
        const double score = is_image_blurry(cv::imread((dir / name).string()), algorithm, 0).score;
        return format_score(score) + "\t" + (score < threshold ? "blurry" : "sharp") + "\t" + name;
    }
};

TEST_F(ScoreCli, PrintsOneLinePerImageWithTheMetricsDefaultThreshold) {
    const Result result = run({"--algorithm", "sobel", dir.path().string()});
    EXPECT_EQ(result.status, EXIT_ALL_SCORED);
    EXPECT_EQ(sorted_lines(result.out), (std::vector<std::string>{line("flat.png", "sobel", 70), line("noise.png", "sobel", 70)}));
    EXPECT_EQ(result.err, "Image processing done!\n");
}

TEST_F(ScoreCli, FocusUsesItsOwnRecommendedThreshold) {
    cv::Mat shapes;
    cv::cvtColor(test::shapes_grey(200, 300, 5), shapes, cv::COLOR_GRAY2BGR);
    test::write_image(dir / "shapes.png", shapes);
    const Result result = run({"--algorithm", "focus", dir.path().string()});
    EXPECT_EQ(result.status, EXIT_ALL_SCORED);
    EXPECT_EQ(sorted_lines(result.out), (std::vector<std::string>{line("flat.png", "focus", 43), line("noise.png", "focus", 43),
                                                                  line("shapes.png", "focus", 43)}));
    EXPECT_NE(result.out.find("sharp\tshapes.png"), std::string::npos) << result.out;
}

TEST_F(ScoreCli, ThresholdDecidesTheVerdict) {
    const Result result = run({"--threshold=1000000", dir.path().string()});
    EXPECT_EQ(result.status, EXIT_ALL_SCORED);
    EXPECT_EQ(sorted_lines(result.out), (std::vector<std::string>{line("flat.png", "laplacian", 1e6), line("noise.png", "laplacian", 1e6)}));
    EXPECT_NE(result.out.find("blurry\tnoise.png"), std::string::npos);
}

TEST_F(ScoreCli, FailedImageGivesStatusOneAndItsErrorLine) {
    test::write_text(dir / "broken.jpg", "nope");
    const Result result = run({dir.path().string()});
    EXPECT_EQ(result.status, EXIT_SOME_FAILED);
    EXPECT_EQ(sorted_lines(result.out).size(), 2u);
    EXPECT_NE(result.err.find("Error processing image: broken.jpg, "), std::string::npos);
}

TEST_F(ScoreCli, UsageErrorsAndBadInputGiveStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases{
        {{}, "FOLDER is missing"},
        {{"--threshold", "abc", dir.path().string()}, "whole number"},
        {{"--algorithm"}, "--algorithm needs a value"},
        {{"--bogus", dir.path().string()}, "unknown option '--bogus'"},
        {{dir.path().string(), dir.path().string()}, "only one FOLDER"},
        {{"--algorithm", "Sobel", dir.path().string()}, "Invalid algorithm: Sobel\n"},
        {{(dir / "missing").string()}, "cannot list folder"},
    };
    for (const auto& c : cases) {
        const Result result = run(c.args);
        EXPECT_EQ(result.status, EXIT_USAGE) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(ScoreCli, HelpPrintsUsage) {
    const Result result = run({"--help"});
    EXPECT_EQ(result.status, EXIT_ALL_SCORED);
    EXPECT_TRUE(result.out.starts_with("usage: sharpsift-score")) << result.out;
    EXPECT_NE(result.out.find("--move-to DIR"), std::string::npos);
}

// --move-to: the window's filter after the run, in name order. A clash stops it: what is before
// it moved with its companions, the clashing shot and everything after it stay, one line names it.
TEST_F(ScoreCli, MoveToMovesInNameOrderAndStopsAtAClash) {
    test::TempDir out("cli-out");
    for (const char* name : {"a.png", "b.png", "c.png", "d.png"}) test::write_image(dir / name, test::uniform_bgr(20, 20, 40));
    test::write_text(dir / "b.xmp", "sidecar of b");
    test::write_text(dir / "c.xmp", "sidecar of c");
    test::write_text(out / "c.png", "already here");
    const Result result = run({"--move-to", out.path().string(), dir.path().string()});

    EXPECT_EQ(result.status, EXIT_SOME_FAILED);
    EXPECT_EQ(sorted_lines(result.out).size(), 6u);  // every image scored and printed first
    const std::string moves = "Moved filtered image: a.png to " + (out / "a.png").string() + "\n" +
                              "Moved filtered image: b.png to " + (out / "b.png").string() + "\n" +
                              "Moved companion file: b.xmp to " + (out / "b.xmp").string() + "\n" +
                              "Filter stopped at c.png: the filtered-images folder already has a file of that "
                              "name; nothing was replaced. 2 images were moved before it.\n";
    EXPECT_EQ(result.err, "Image processing done!\n" + moves);
    EXPECT_EQ(test::read_text(out / "b.xmp"), "sidecar of b");
    for (const char* name : {"a.png", "b.png", "b.xmp"}) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    for (const char* name : {"c.png", "c.xmp", "d.png", "noise.png"}) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    EXPECT_EQ(test::read_text(out / "c.png"), "already here");
    EXPECT_FALSE(std::filesystem::exists(out / "c.xmp"));
    EXPECT_FALSE(std::filesystem::exists(out / "d.png"));

    // The clash cleared, a second run moves the rest (flat.png included) and says it is done.
    std::filesystem::remove(out / "c.png");
    const Result again = run({"--move-to=" + out.path().string(), dir.path().string()});
    EXPECT_EQ(again.status, EXIT_ALL_SCORED);
    EXPECT_EQ(again.err, "Image processing done!\n"
                         "Moved filtered image: c.png to " + (out / "c.png").string() + "\n" +
                         "Moved companion file: c.xmp to " + (out / "c.xmp").string() + "\n" +
                         "Moved filtered image: d.png to " + (out / "d.png").string() + "\n" +
                         "Moved filtered image: flat.png to " + (out / "flat.png").string() + "\n" +
                         "Done! Filtered 3 images\n");
    EXPECT_TRUE(std::filesystem::exists(dir / "noise.png"));  // sharp: it stays
}

TEST_F(ScoreCli, MoveToNeedsAFolderThatExists) {
    const Result missing_value = run({dir.path().string(), "--move-to"});
    EXPECT_EQ(missing_value.status, EXIT_USAGE);
    EXPECT_NE(missing_value.err.find("--move-to needs a folder"), std::string::npos) << missing_value.err;

    const std::filesystem::path nowhere = dir / "nowhere";
    const Result result = run({"--move-to", nowhere.string(), dir.path().string()});
    EXPECT_EQ(result.status, EXIT_SOME_FAILED);
    EXPECT_TRUE(result.err.ends_with("Not filtering: the filtered-images folder \"" + nowhere.string() +
                                     "\" does not exist; nothing was moved.\n"))
        << result.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "flat.png"));
}

TEST_F(ScoreCli, AllFormatsAndRecursiveOnRequest) {
    std::filesystem::create_directories(dir / "2024" / "05");
    test::write_image(dir / "2024" / "05" / "deep.png", test::noise_colour(20, 20, 3));
    test::write_image(dir / "IMG_1.jpg", test::noise_colour(20, 20, 4));
    test::write_text(dir / "IMG_1.nef", "paired with the JPEG: never read");
    test::DngContents raw;
    raw.cfa = test::bayer_mosaic(test::noise_colour(32, 48, 5));  // LibRaw takes no sensor under 22 px
    test::write_dng(dir / "solo.DNG", raw);

    const auto names = [](const Result& result) {
        std::vector<std::string> out;
        for (const auto& l : sorted_lines(result.out)) out.push_back(l.substr(l.rfind('\t') + 1));
        std::sort(out.begin(), out.end());
        return out;
    };
    const Result plain = run({dir.path().string()});
    EXPECT_EQ(names(plain), (std::vector<std::string>{"IMG_1.jpg", "flat.png", "noise.png"}));
    const Result all = run({"--all-formats", "--recursive", dir.path().string()});
    EXPECT_EQ(all.status, EXIT_ALL_SCORED) << all.err;
    EXPECT_EQ(names(all), (std::vector<std::string>{(std::filesystem::path("2024") / "05" / "deep.png").string(),
                                                   "IMG_1.jpg", "flat.png", "noise.png", "solo.DNG"}));
    EXPECT_EQ(run({"--all-formats", dir.path().string()}).out.find("deep.png"), std::string::npos);
}

// A name can't forge a line: a newline, tab or backslash in it is escaped as in PostgreSQL's text
// COPY format, so a file named to look like a verdict on another file stays one line about itself.
TEST_F(ScoreCli, NamesAreEscapedSoEveryLineIsOneImage) {
    test::TempDir odd("cli-odd");
    const std::string forged = "x\n99999.0\tsharp\treal.jpg";
    const std::vector<std::pair<std::string, std::string>> names{
        {forged, "x\\n99999.0\\tsharp\\treal.jpg"},
        {"back\\slash.png", "back\\\\slash.png"},
        {"carriage\rreturn.png", "carriage\\rreturn.png"},
        {"plain.png", "plain.png"},
    };
    test::write_image(odd / "real.jpg", test::uniform_bgr(20, 20, 90));  // flat: blurry
    for (const auto& [name, shown] : names) test::write_image(odd / name, test::uniform_bgr(20, 20, 90));
    const Result result = run({odd.path().string()});
    EXPECT_EQ(result.status, EXIT_ALL_SCORED) << result.err;
    std::vector<std::string> expected{"0.0\tblurry\treal.jpg"};
    for (const auto& entry : names) expected.push_back("0.0\tblurry\t" + entry.second);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_lines(result.out), expected);
    for (const auto& line : sorted_lines(result.out)) EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 2) << line;
    EXPECT_NE(run({"--help"}).out.find("PostgreSQL's text COPY format"), std::string::npos);
}

// A named pipe called pipe.jpg used to hang the scorer for ever.
TEST_F(ScoreCli, NamedPipeIsOneErrorAndTheScorerEnds) {
    if (!test::make_fifo(dir / "pipe.jpg")) GTEST_SKIP() << "no named pipes here";
    const Result result = run({dir.path().string()});
    EXPECT_EQ(result.status, EXIT_SOME_FAILED);
    EXPECT_EQ(sorted_lines(result.out).size(), 2u);
    EXPECT_NE(result.err.find("Error processing image: pipe.jpg, cannot open file: it is a named pipe, not a regular file\n"),
              std::string::npos)
        << result.err;
}

#if defined(SHARPSIFT_SCORE_PROGRAM) && !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The real program under a process limit that leaves it no thread at all (`ulimit -u`, or prlimit,
// as an unprivileged user: the limit does not bind root). It used to abort; now the run fails
// with one line and the program ends normally.
TEST_F(ScoreCli, ProgramOutOfThreadsEndsWithOneLine) {
    const test::TempDir out("cli-limit");
    const std::string unprivileged =
        "if [ \"$(id -u)\" = 0 ]; then set -- setpriv --reuid=65534 --regid=65534 --clear-groups; else set --; fi; ";
    const std::string limited = "\"$@\" prlimit --nproc=1 '" SHARPSIFT_SCORE_PROGRAM "' ";
    const std::string script = unprivileged + limited + "--help >/dev/null 2>&1 || exit 99; " + limited + "'" +
                               dir.path().string() + "' >'" + (out / "out").string() + "' 2>'" + (out / "err").string() +
                               "'; echo $? >'" + (out / "status").string() + "'";
    test::write_text(out / "script.sh", script);
    const int shell_status = std::system(("sh '" + (out / "script.sh").string() + "'").c_str());
    if (shell_status != 0) GTEST_SKIP() << "can't run the scorer under a process limit here (setpriv, prlimit)";
    EXPECT_EQ(test::read_text(out / "status"), "1\n");
    EXPECT_EQ(test::read_text(out / "out"), "");
    EXPECT_EQ(test::read_text(out / "err"), "Error starting image processing: could not start the worker threads: "
                                            "Resource temporarily unavailable\n");
}
#endif

#if defined(SHARPSIFT_SCORE_PROGRAM) && defined(__linux__) && defined(__GLIBC__)
// The real program loads OpenCV's image codecs (and the hundred libraries they bring, 0.15 s of a
// start) only when a file needs them: not for a folder of JPEGs, but for a PNG. glibc's loader
// names every library it opens with LD_DEBUG=files. Whichever way CMake found OpenCV (its package
// config, as with Debian's full libopencv-dev, or the module libraries), the build loads them late
// when it knows their name (SHARPSIFT_IMGCODECS_LOADED_LATE); a build that doesn't links them.
TEST_F(ScoreCli, ProgramLoadsImageCodecsOnlyForFilesThatNeedThem) {
    const test::TempDir jpegs("cli-jpegs");
    test::write_image(jpegs / "photo.jpg", test::noise_colour(40, 40, 3));
    const test::TempDir out("cli-loader");
    const auto loaded = [&](const std::filesystem::path& folder, const std::string& name) {
        const std::filesystem::path log = out / (name + ".log");
        const std::string command = "LD_DEBUG=files '" SHARPSIFT_SCORE_PROGRAM "' --no-cache '" + folder.string() + "' >'" +
                                    (out / (name + ".out")).string() + "' 2>'" + log.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        EXPECT_NE(test::read_text(out / (name + ".out")).find("photo.jpg"), std::string::npos);
        const std::string libraries = test::read_text(log);
        EXPECT_NE(libraries.find("libopencv_core"), std::string::npos) << "LD_DEBUG gave no list of libraries";
        return libraries.find("libopencv_imgcodecs") != std::string::npos;
    };
#if defined(SHARPSIFT_IMGCODECS_LOADED_LATE)
    EXPECT_FALSE(loaded(jpegs.path(), "jpegs"));
#else
    // This build links the codecs (CMake found no name to load them by late): they come at start.
    EXPECT_TRUE(loaded(jpegs.path(), "jpegs")) << "the build links the codecs, yet they were not loaded";
#endif
    test::write_image(jpegs / "second.png", test::noise_colour(40, 40, 4));
    EXPECT_TRUE(loaded(jpegs.path(), "with-png"));
}
#endif

}  // namespace
}  // namespace sharpsift
