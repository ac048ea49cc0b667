// Tests of sharpsift-score --undo and --history, the filtered-images folder inside a recursive
// run, a list of files that finds its shots' sidecars, and the program killed at every moment of a
// filter of RAW+JPEG shots, then undone: the folder exactly as before each time.
#include "support/fixtures.hpp"
#include "score_cli_run.hpp"
#include "engine/platform/platform.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace sharpsift {
namespace {

namespace fs = std::filesystem;
using test::quoted;
using test::run_cli;
using test::shell;


// Every file and folder below `folder`: its bytes and modification time.
std::map<std::string, std::pair<std::string, std::int64_t>> snapshot(const fs::path& folder) {
    std::map<std::string, std::pair<std::string, std::int64_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        if (entry.is_directory()) {
            files[name] = {"<folder>", 0};
        } else {
            files[name] = {test::read_text(entry.path()), platform::file_stamp(entry.path())->mtime_ns};
        }
    }
    return files;
}

const std::string STARRED =
    R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
    R"(<rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="5"/></rdf:RDF></x:xmpmeta>)";

class HistoryCli : public ::testing::Test {
protected:
    // Flat pictures score 0 (blurry), noise scores high (sharp).
    void blurry(const fs::path& file, int grey) { test::write_image(file, test::uniform_bgr(24, 24, grey)); }
    void sharp(const fs::path& file, std::uint32_t seed) { test::write_image(file, test::noise_colour(24, 24, seed)); }

    test::TempDir dir{"history-cli"};
};

TEST_F(HistoryCli, HelpNamesUndoAndHistory) {
    const auto help = run_cli({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("sharpsift-score --undo FOLDER | --history FOLDER"), std::string::npos);
    EXPECT_NE(help.out.find("  --undo FOLDER  undo the newest step"), std::string::npos);
    EXPECT_NE(help.out.find("  --history FOLDER  list the steps"), std::string::npos);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--undo"}, {"--history"}, {"--undo", "a", "--history", "b"}, {"--undo", "a", "--recursive"}}) {
        EXPECT_EQ(run_cli(args).status, 2) << args.front();
    }
}

// A filter and a mark from the command line are steps --history lists and --undo undoes, newest
// first; with nothing left, --undo says so and exits 1.
TEST_F(HistoryCli, UndoTakesBackTheNewestStepOfTheFolder) {
    const fs::path in = dir / "in";
    const fs::path out = dir / "out";
    fs::create_directories(in);
    fs::create_directories(out);
    blurry(in / "a.jpg", 90);
    test::write_text(in / "a.CR2", "raw");
    sharp(in / "b.png", 3);
    const auto before = snapshot(in);

    ASSERT_EQ(run_cli({"--mark", in.string()}).status, 0);
    ASSERT_TRUE(fs::exists(in / "a.jpg.xmp"));
    ASSERT_EQ(run_cli({"--move-to", out.string(), in.string()}).status, 0);
    ASSERT_TRUE(fs::exists(out / "a.jpg.xmp"));

    const auto history = run_cli({"--history", in.string()});
    EXPECT_EQ(history.status, 0);
    const auto lines = test::sorted_lines(history.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(history.out.find("\tfilter\tdone\t1 image (4 files)\tprocess "), std::string::npos) << history.out;
    EXPECT_NE(history.out.find("\tmark\tdone\t2 sidecars\tprocess "), std::string::npos) << history.out;
    EXPECT_LT(history.out.find("\tfilter\t"), history.out.find("\tmark\t"));  // newest first

    const auto undo_filter = run_cli({"--undo", in.string()});
    EXPECT_EQ(undo_filter.status, 0) << undo_filter.out << undo_filter.err;
    EXPECT_NE(undo_filter.out.find("Moved back filtered image: a.jpg to "), std::string::npos);
    EXPECT_NE(undo_filter.out.find("Undo done! Moved back 1 image\n"), std::string::npos);
    const auto undo_mark = run_cli({"--undo", (in / "").string()});  // another spelling of the folder
    EXPECT_EQ(undo_mark.status, 0) << undo_mark.out << undo_mark.err;
    EXPECT_NE(undo_mark.out.find("Removed a.jpg.xmp, which the mark created\n"), std::string::npos);
    EXPECT_EQ(snapshot(in), before);
    EXPECT_TRUE(fs::is_empty(out));

    const auto nothing = run_cli({"--undo", in.string()});
    EXPECT_EQ(nothing.status, 1);
    EXPECT_EQ(nothing.err, "Nothing to undo in " + in.string() + "\n");
    EXPECT_NE(run_cli({"--history", in.string()}).out.find("\tfilter\tundone\t"), std::string::npos);
}

// The filtered-images folder inside FOLDER is never scanned: a second run finds nothing new there.
TEST_F(HistoryCli, ARecursiveRunNeverScansItsFilteredImagesFolder) {
    const fs::path in = dir / "in";
    fs::create_directories(in / "sub");
    fs::create_directories(in / "rejects");
    blurry(in / "a.jpg", 90);
    blurry(in / "sub" / "b.jpg", 80);
    for (int run = 0; run < 2; ++run) {
        const auto result = run_cli({"--recursive", "--move-to", (in / "rejects").string(), in.string()});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out.find("rejects"), std::string::npos) << run << result.out;
    }
    EXPECT_TRUE(fs::exists(in / "rejects" / "a.jpg"));
    EXPECT_TRUE(fs::exists(in / "rejects" / "sub" / "b.jpg"));
    EXPECT_FALSE(fs::exists(in / "rejects" / "rejects"));
}

// --files-from finds a shot's RAW partner and sidecars of any case as a folder run does: a keep
// there is respected and no second sidecar is made.
TEST_F(HistoryCli, AListOfFilesRespectsKeepsInPartnerAndOtherCaseSidecars) {
    const fs::path in = dir / "in";
    fs::create_directories(in);
    blurry(in / "IMG_1.jpg", 90);
    test::write_text(in / "IMG_1.CR2", "raw");
    test::write_text(in / "IMG_1.CR2.xmp", STARRED);
    blurry(in / "IMG_2.jpg", 80);
    test::write_text(in / "IMG_2.JPG.XMP", STARRED);
    test::write_text(dir / "list", (in / "IMG_1.jpg").string() + "\n" + (in / "IMG_2.jpg").string() + "\n");
    const auto before = snapshot(in);
    const auto result = run_cli({"--mark", "--files-from", (dir / "list").string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(snapshot(in), before) << result.err;
}

// The program killed after each of its file operations in turn (an intent written, a folder made,
// a file moved) while it filters RAW+JPEG shots, then --undo: the folder exactly as before, every
// time, and nothing left in the filtered-images folder.
TEST_F(HistoryCli, KilledAtAnyMomentOfAFilterUndoLeavesTheFolderAsBefore) {
    const fs::path in = dir / "in";
    const fs::path out = dir / "out";
    fs::create_directories(in / "sub");
    fs::create_directories(out);
    for (int i = 0; i < 3; ++i) {
        const fs::path folder = i == 2 ? in / "sub" : in;
        const std::string stem = "IMG_" + std::to_string(i);
        blurry(folder / (stem + ".jpg"), 60 + 20 * i);
        test::write_text(folder / (stem + ".CR2"), "raw " + stem);
        if (i == 1) test::write_text(folder / (stem + ".CR2.xmp"), "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
    }
    sharp(in / "keep.png", 7);
    const auto before = snapshot(in);
    const std::string program = SHARPSIFT_SCORE_PROGRAM;
    const std::string env = "SHARPSIFT_HISTORY=" + quoted((dir / "history.sqlite").string()) +
                            " XDG_CACHE_HOME=" + quoted((dir / "cache").string()) + " ";
    const std::string filter = quoted(program) + " --recursive --move-to " + quoted(out.string()) + " " +
                               quoted(in.string()) + " > /dev/null 2>&1";
    const std::string undo = env + quoted(program) + " --undo " + quoted(in.string()) + " > /dev/null 2>&1";

    int killed = 0;
    bool completed = false;
    for (int n = 1; n <= 60 && !completed; ++n) {
        const int status = shell(env + "SHARPSIFT_STOP_AFTER_OPERATIONS=" + std::to_string(n) + " " + filter);
        if (status == 86) {
            ++killed;
        } else {
            ASSERT_EQ(status, 0) << n;
            completed = true;
        }
        shell(undo);
        EXPECT_EQ(snapshot(in), before) << "killed after operation " << n;
        EXPECT_TRUE(fs::is_empty(out)) << "killed after operation " << n;
    }
    EXPECT_TRUE(completed);
    RecordProperty("killed", killed);
    // 3 shots: an intent and 2 or 3 moves each, and the folder made for the one in sub/.
    EXPECT_GE(killed, 10);
}

}  // namespace
}  // namespace sharpsift
