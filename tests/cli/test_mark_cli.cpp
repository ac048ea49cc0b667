// Tests of sharpsift-score --mark: rejects written to the sidecars of blurry images, read back by
// the exiv2 command-line tool; sharp and starred images and every image file left as they were.
#include "support/fixtures.hpp"
#include "support/sidecar_fixtures.hpp"
#include "cli/score_cli.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace sharpsift {
namespace {

namespace fs = std::filesystem;

// Runs the scorer's command line inside the test process on a temporary folder and checks which
// sidecars it writes. SetUp lays down six shots, one per case: plain blurry, blurry with an
// unrated sidecar, blurry but starred, blurry with a RAW partner, sharp, and sharp with a sidecar.
// Tests compare the folder's bytes from before a run with those after it, then read ratings back
// with the exiv2 tool or the in-process XMP parser. Messages about marks are looked for in the
// error stream.
struct Result {
    int status;
    std::string out;
    std::string err;
};

Result run(std::vector<std::string> args) {
    std::ostringstream out, err;
    const int status = run_score_cli(args, out, err);
    return {status, out.str(), err.str()};
}

// Doesn't descend into subfolders. Keys are bare file names in byte order, so lists built from the
// map come out sorted.
std::map<std::string, std::string> files_of(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) files[entry.path().filename().string()] = test::read_text(entry.path());
    return files;
}

// The shell returns a nonzero status when the command isn't found, so a machine without the tool
// gives false and the caller can skip.
bool has_exiv2_tool() { return std::system("exiv2 --version >/dev/null 2>&1") == 0; }

// The value of `key` in `sidecar`, as the exiv2 tool prints it ("" when it has none).
std::string exiv2_value(const fs::path& sidecar, const std::string& key, const fs::path& scratch) {
    // Kept in the scratch folder, because a file written beside the images would show up as
    // created by the run. Each call overwrites it.
    const fs::path out = scratch / "exiv2.out";
    const std::string command = "exiv2 -q -PXkv '" + sidecar.string() + "' > '" + out.string() + "' 2>/dev/null";
    // Differs from the "" of an absent key, so a failed expectation tells an unreadable sidecar
    // from a missing property.
    if (std::system(command.c_str()) != 0) return "(exiv2 failed)";
    std::istringstream lines(test::read_text(out));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name, value;
        fields >> name;
        // Skips the padding after the key, then takes the rest of the line, so values with spaces
        // stay whole: "Xmp.xmp.Rating   -1" gives the value "-1".
        std::getline(fields >> std::ws, value);
        if (name == key) return value;
    }
    return "";
}

// A rating of 3 stars, which --mark must respect even though the image is blurry.
const std::string STARRED =
    R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
    R"(<rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="3"/></rdf:RDF></x:xmpmeta>)";

class MarkCli : public ::testing::Test {
protected:
    void SetUp() override {
        // Flat pictures score 0 (blurry), noise scores high (sharp) with any metric.
        test::write_image(dir / "IMG_0001.jpg", test::uniform_bgr(24, 24, 90));
        test::write_image(dir / "IMG_0002.jpg", test::uniform_bgr(24, 24, 120));
        // Turns the fixture's 2 stars into 0, so the rating no longer protects this blurry image.
        // 14 is the length of xmp:Rating="2" (11 characters and 3 for the quoted digit). If the
        // fixture loses that text, find gives npos and replace throws, which fails the setup.
        test::write_text(dir / "IMG_0002.jpg.xmp", test::darktable_sidecar().replace(
                                                       test::darktable_sidecar().find("xmp:Rating=\"2\""), 14,
                                                       "xmp:Rating=\"0\""));
        test::write_image(dir / "IMG_0003.jpg", test::uniform_bgr(24, 24, 150));  // blurry, but starred
        test::write_text(dir / "IMG_0003.jpg.xmp", STARRED);
        test::write_image(dir / "IMG_0004.jpg", test::uniform_bgr(24, 24, 60));   // blurry, with its RAW
        test::write_text(dir / "IMG_0004.CR2", "raw data the scorer never reads");
        test::write_image(dir / "IMG_0005.png", test::noise_colour(24, 24, 5));   // sharp
        // Named by stem, without the image's extension; it has to come through the run unchanged.
        test::write_text(dir / "IMG_0006.xmp", test::lightroom_sidecar());
        test::write_image(dir / "IMG_0006.png", test::noise_colour(24, 24, 6));   // sharp, with a sidecar
    }
    test::TempDir dir{"mark-cli"};
    test::TempDir scratch{"mark-cli-scratch"};
};

TEST_F(MarkCli, BlurryImagesAreRejectedInTheirSidecarsAndNothingElseIsTouched) {
    if (!has_exiv2_tool()) GTEST_SKIP() << "the exiv2 command-line tool is not installed";
    const auto before = files_of(dir.path());
    // No threshold is given, so sobel's default applies; flat images score 0 and fall below it.
    const Result result = run({"--algorithm", "sobel", "--all-formats", "--mark", dir.path().string()});
    EXPECT_EQ(result.status, EXIT_ALL_SCORED) << result.err;
    const auto after = files_of(dir.path());

    // Each blurry image's sidecar, as the exiv2 tool reads it; the RAW of the pair gets its own.
    for (const char* sidecar : {"IMG_0001.jpg.xmp", "IMG_0002.jpg.xmp", "IMG_0004.jpg.xmp", "IMG_0004.CR2.xmp"}) {
        EXPECT_EQ(exiv2_value(dir / sidecar, "Xmp.xmp.Rating", scratch.path()), "-1") << sidecar;
        EXPECT_EQ(exiv2_value(dir / sidecar, "Xmp.digiKam.PickLabel", scratch.path()), "1") << sidecar;
    }
    // darktable's history is still there.
    EXPECT_EQ(exiv2_value(dir / "IMG_0002.jpg.xmp", "Xmp.darktable.history[3]/darktable:operation", scratch.path()),
              "crop");
    // Image files byte-identical, the starred and the sharp images' sidecars too, and no other file.
    for (const auto& [name, bytes] : before) {
        // The one existing file the run may change. For the others, at() throws if a file has
        // vanished, so a deletion fails the test too.
        if (name != "IMG_0002.jpg.xmp") {
            EXPECT_EQ(after.at(name), bytes) << name;
        }
    }
    std::vector<std::string> created;
    for (const auto& [name, bytes] : after) {
        if (!before.count(name)) created.push_back(name);
    }
    // Byte order puts "CR2" before "jpg", since capitals sort before small letters.
    EXPECT_EQ(created, (std::vector<std::string>{"IMG_0001.jpg.xmp", "IMG_0004.CR2.xmp", "IMG_0004.jpg.xmp"}));

    // The count is of shots, not sidecars: 0001, 0002 and 0004 make 3, though the RAW pair got two
    // sidecars.
    for (const char* line : {"Marked IMG_0001.jpg rejected in IMG_0001.jpg.xmp\n",
                             "Marked IMG_0004.CR2 rejected in IMG_0004.CR2.xmp\n",
                             "Done! Marked 3 images rejected and 0 kept\n"}) {
        EXPECT_NE(result.err.find(line), std::string::npos) << result.err;
    }
}

// With stem names, IMG_0004.jpg and IMG_0004.CR2 map to the same IMG_0004.xmp. The rating is read
// by the in-process parser, so this test runs without the exiv2 tool.
TEST_F(MarkCli, StemNamesMakeOneSidecarPerShot) {
    const Result result = run({"--algorithm", "sobel", "--all-formats", "--mark", "--sidecar-names=stem",
                               dir.path().string()});
    EXPECT_EQ(result.status, EXIT_ALL_SCORED) << result.err;
    EXPECT_TRUE(fs::exists(dir / "IMG_0001.xmp"));
    EXPECT_TRUE(fs::exists(dir / "IMG_0004.xmp"));
    EXPECT_FALSE(fs::exists(dir / "IMG_0001.jpg.xmp"));
    EXPECT_FALSE(fs::exists(dir / "IMG_0004.CR2.xmp"));
    EXPECT_EQ(test::xmp_properties(test::read_text(dir / "IMG_0004.xmp")).at("Xmp.xmp.Rating").second, "-1");
}

TEST_F(MarkCli, WithoutMarkNoSidecarIsWritten) {
    const auto before = files_of(dir.path());
    EXPECT_EQ(run({"--algorithm", "sobel", "--all-formats", dir.path().string()}).status, EXIT_ALL_SCORED);
    EXPECT_EQ(files_of(dir.path()), before);
}

// A sidecar that can't be parsed keeps its bytes and turns the status to EXIT_SOME_FAILED, but
// doesn't stop the run: IMG_0002 is still marked.
TEST_F(MarkCli, AMalformedSidecarIsOneLineAndStatusOne) {
    test::write_text(dir / "IMG_0001.jpg.xmp", "<x:xmpmeta");
    const Result result = run({"--algorithm", "sobel", "--mark", dir.path().string()});
    EXPECT_EQ(result.status, EXIT_SOME_FAILED);
    EXPECT_EQ(test::read_text(dir / "IMG_0001.jpg.xmp"), "<x:xmpmeta");
    EXPECT_NE(result.err.find("Not marked: IMG_0001.jpg.xmp is not"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Marked IMG_0002.jpg rejected in IMG_0002.jpg.xmp\n"), std::string::npos) << result.err;
}

TEST_F(MarkCli, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"--mark", "--sidecar-names", "xmp", dir.path().string()}, "--sidecar-names takes ext or stem, not 'xmp'"},
        {{"--mark", "--sidecar-names"}, "--sidecar-names needs a value"},
        {{"--mark", "--move-to", scratch.path().string(), dir.path().string()}, "--mark and --move-to exclude each other"},
    };
    // Taken once before the loop, so a write by any of the cases shows in the final comparison.
    const auto before = files_of(dir.path());
    for (const Case& c : cases) {
        const Result result = run(c.args);
        EXPECT_EQ(result.status, EXIT_USAGE);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    EXPECT_EQ(files_of(dir.path()), before);
}

}  // namespace
}  // namespace sharpsift
