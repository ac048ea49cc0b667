// Shots: what a listing keeps (formats, subfolders), which files belong to each image (paired RAW,
// sidecars), and moving them together or not at all.
#include "support/fixtures.hpp"
#include "engine/files/image_listing.hpp"
#include "engine/files/shot_move.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace sharpsift {
namespace {

namespace fs = std::filesystem;

// image -> its companions, both as generic relative paths, companions sorted.
using Shots = std::map<std::string, std::vector<std::string>>;

Shots shots_of(const std::vector<ListedShot>& listed) {
    Shots shots;
    for (const auto& shot : listed) {
        auto& companions = shots[shot.image.generic_string()];
        for (const auto& companion : shot.companions) companions.push_back(companion.generic_string());
        std::sort(companions.begin(), companions.end());
    }
    return shots;
}

void touch(const test::TempDir& dir, const std::string& relative) {
    fs::create_directories((dir / relative).parent_path());
    test::write_text(dir / relative, relative);
}

// A card as cameras and phones leave it: RAW+JPEG pairs with sidecars, a RAW alone, a phone's
// HEIC with its edit file and RAW, other formats, and files that are no image at all.
class Listing : public ::testing::Test {
protected:
    test::TempDir dir{"listing"};
    void SetUp() override {
        for (const char* name : {"IMG_0042.JPG", "IMG_0042.CR2", "IMG_0042.xmp", "IMG_0042.JPG.xmp", "IMG_0042.CR2.XMP",
                                 "IMG_0042.THM", "img_0043.jpg", "IMG_0043.NEF", "DSC_0050.ARW", "DSC_0050.arw.xmp",
                                 "IMG_7001.HEIC", "IMG_7001.AAE", "IMG_7001.DNG", "both.jpeg", "both.heic", "both.raf",
                                 "scan.tif", "web.WebP", "old.bmp", "notes.txt", "orphan.xmp", "IMG_0042.gif"}) {
            touch(dir, name);
        }
    }
};

// Without the extra formats a RAW is not scored, but a JPEG's RAW still moves with it (with the
// RAW's own sidecar): a shot is never split. A RAW alone, a HEIC's RAW are not listed.
TEST_F(Listing, ClassicFormatsOnlyStillTakeTheirRawPartnerAndSidecars) {
    EXPECT_EQ(shots_of(list_shots(dir.path(), {})),
              (Shots{{"IMG_0042.JPG", {"IMG_0042.CR2", "IMG_0042.CR2.XMP", "IMG_0042.JPG.xmp", "IMG_0042.THM", "IMG_0042.xmp"}},
                     {"img_0043.jpg", {"IMG_0043.NEF"}},
                     {"both.jpeg", {"both.raf"}},
                     {"old.bmp", {}}}));
}

TEST_F(Listing, AllFormatsPairRawsWithTheirJpegOrHeic) {
    EXPECT_EQ(shots_of(list_shots(dir.path(), {.all_formats = true})),
              (Shots{{"IMG_0042.JPG", {"IMG_0042.CR2", "IMG_0042.CR2.XMP", "IMG_0042.JPG.xmp", "IMG_0042.THM", "IMG_0042.xmp"}},
                     {"img_0043.jpg", {"IMG_0043.NEF"}},  // names match whatever their case
                     {"DSC_0050.ARW", {"DSC_0050.arw.xmp"}},
                     {"IMG_7001.HEIC", {"IMG_7001.AAE", "IMG_7001.DNG"}},
                     {"both.jpeg", {"both.raf"}},  // the JPEG wins over the HEIC
                     {"both.heic", {}},
                     {"scan.tif", {}},
                     {"web.WebP", {}},
                     {"old.bmp", {}}}));
}

TEST_F(Listing, KeepsTheFileSystemsOrder) {
    std::vector<fs::path> expected;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".jpg") || name.ends_with(".JPG") || name.ends_with(".jpeg") || name.ends_with(".bmp")) {
            expected.push_back(entry.path().filename());
        }
    }
    std::vector<fs::path> listed;
    for (const auto& shot : list_shots(dir.path(), {})) listed.push_back(shot.image);
    EXPECT_EQ(listed, expected);
}

TEST(RecursiveListing, WalksSubfoldersButNotHiddenOnesOrLinks) {
    test::TempDir dir("recursive");
    test::TempDir elsewhere("linked");
    for (const char* name : {"top.jpg", ".hidden-file.jpg", "2024/05/IMG_1.JPG", "2024/05/IMG_1.CR2", "2024/05/IMG_1.xmp",
                             "2024/06/a.png", ".thumbnails/t.jpg", "2024/.cache/c.jpg"}) {
        touch(dir, name);
    }
    touch(elsewhere, "linked.jpg");
    fs::create_directory_symlink(elsewhere.path(), dir / "link");

    EXPECT_EQ(shots_of(list_shots(dir.path(), {.recursive = true})),
              (Shots{{"top.jpg", {}},
                     {".hidden-file.jpg", {}},  // hidden files are listed as without subfolders
                     {"2024/05/IMG_1.JPG", {"2024/05/IMG_1.CR2", "2024/05/IMG_1.xmp"}},
                     {"2024/06/a.png", {}}}));
    EXPECT_EQ(shots_of(list_shots(dir.path(), {.all_formats = true, .recursive = true})).at("2024/05/IMG_1.JPG"),
              (std::vector<std::string>{"2024/05/IMG_1.CR2", "2024/05/IMG_1.xmp"}));
    // Without subfolders nothing below the top is listed.
    EXPECT_EQ(shots_of(list_shots(dir.path(), {})), (Shots{{"top.jpg", {}}, {".hidden-file.jpg", {}}}));
    // A trailing separator changes nothing.
    EXPECT_EQ(shots_of(list_shots(dir.path() / "", {.recursive = true})).size(), 4u);
}

// Names that differ only in case are different files on most file systems: each image keeps its
// own sidecars, and a name that could belong to either belongs to neither.
TEST(CaseTwins, EachImageTakesTheSidecarsSpeltLikeIt) {
    test::TempDir dir("case-twins");
    for (const char* name : {"IMG.JPG", "img.jpg", "IMG.JPG.xmp", "img.jpg.xmp", "IMG.CR2", "img.cr2", "IMG.xmp",
                             "Img.xmp", "Img.jpg.XMP", "solo.JPG", "SOLO.xmp", "Solo.jpg.xmp"}) {
        touch(dir, name);
    }
    const Shots expected{{"IMG.JPG", {"IMG.CR2", "IMG.JPG.xmp", "IMG.xmp"}},
                         {"img.jpg", {"img.cr2", "img.jpg.xmp"}},
                         // Alone in its case: found whatever the case.
                         {"solo.JPG", {"SOLO.xmp", "Solo.jpg.xmp"}}};
    EXPECT_EQ(shots_of(list_shots(dir.path(), {.all_formats = true})), expected);
    // Without the extra formats each JPEG still takes its own RAW (a shot is never split) and its
    // own sidecars.
    EXPECT_EQ(shots_of(list_shots(dir.path(), {})), expected);
}

// A folder is never a companion, whatever its name: it would move with everything in it.
TEST(CompanionFolders, FoldersNamedLikeSidecarsOrRawsAreNotCompanions) {
    test::TempDir dir("companion-folders");
    for (const char* name : {"IMG_1.jpg", "IMG_1.xmp/sharp.jpg", "IMG_2.jpg", "IMG_2.CR2/inside.txt", "IMG_3.jpg",
                             "IMG_3.jpg.xmp/x", "IMG_4.jpg", "IMG_4.THM/y"}) {
        touch(dir, name);
    }
    EXPECT_EQ(shots_of(list_shots(dir.path(), {.all_formats = true})),
              (Shots{{"IMG_1.jpg", {}}, {"IMG_2.jpg", {}}, {"IMG_2.CR2", {}}, {"IMG_3.jpg", {}}, {"IMG_4.jpg", {}}}));
    EXPECT_EQ(shots_of(list_shots(dir.path(), {.all_formats = true, .recursive = true})),
              (Shots{{"IMG_1.jpg", {}},
                     {"IMG_1.xmp/sharp.jpg", {}},
                     {"IMG_2.jpg", {}},
                     {"IMG_2.CR2", {}},  // listed (and refused when it is read), never moved with IMG_2.jpg
                     {"IMG_3.jpg", {}},
                     {"IMG_4.jpg", {}}}));
}

// Each folder is read and closed before the walk goes into it: a tree deeper than the number of
// files the process may open is walked whole.
TEST(RecursiveListing, ADeepTreeNeedsFewOpenFiles) {
    test::TempDir dir("deep");
    constexpr int DEPTH = 1100;
    fs::path relative;
    for (int i = 0; i < DEPTH; ++i) {
        relative /= "d";
        fs::create_directory(dir.path() / relative);
    }
    touch(dir, "top.jpg");
    touch(dir, (relative / "bottom.jpg").generic_string());

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit lowered = saved;
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<ListedShot> listed;
    try {
        listed = list_shots(dir.path(), {.recursive = true});
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(shots_of(listed), (Shots{{"top.jpg", {}}, {(relative / "bottom.jpg").generic_string(), {}}}));
}

// The filtered-images folder is never listed, wherever it lies and however it is spelled; the
// input folder itself is always listed.
TEST(SkippedFolder, TheFilteredImagesFolderIsNeverListed) {
    test::TempDir dir("skip");
    test::TempDir elsewhere("skip-elsewhere");
    for (const char* name : {"a.jpg", "rejects/b.jpg", "rejects/deeper/c.jpg", "2024/d.jpg", "2024/rejects/e.jpg"}) {
        touch(dir, name);
    }
    fs::create_directory_symlink(dir / "rejects", dir / "rejects-link");
    const Shots everything{{"a.jpg", {}}, {"rejects/b.jpg", {}}, {"rejects/deeper/c.jpg", {}}, {"2024/d.jpg", {}},
                           {"2024/rejects/e.jpg", {}}};
    const Shots without_rejects{{"a.jpg", {}}, {"2024/d.jpg", {}}, {"2024/rejects/e.jpg", {}}};
    const struct {
        const char* what;
        fs::path skip;
        Shots expected;
    } cases[] = {
        {"none", {}, everything},
        {"absolute", dir / "rejects", without_rejects},
        {"with a trailing separator", dir / "rejects" / "", without_rejects},
        {"spelled with dot-dot", dir / "2024" / ".." / "rejects", without_rejects},
        {"through a link", dir / "rejects-link", without_rejects},
        {"a subfolder's own", dir / "2024" / "rejects",
         Shots{{"a.jpg", {}}, {"rejects/b.jpg", {}}, {"rejects/deeper/c.jpg", {}}, {"2024/d.jpg", {}}}},
        {"outside", elsewhere.path(), everything},
        {"missing", dir / "no-such-folder", everything},
        {"the input folder itself", dir.path(), everything},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shots_of(list_shots(dir.path(), {.recursive = true, .skip_folder = c.skip})), c.expected) << c.what;
    }
    // Without subfolders nothing inside it is listed anyway; the top's images are.
    EXPECT_EQ(shots_of(list_shots(dir.path(), {.skip_folder = dir / "rejects"})), (Shots{{"a.jpg", {}}}));
}

class ShotMoves : public ::testing::Test {
protected:
    test::TempDir input{"shot-in"};
    test::TempDir output{"shot-out"};

    // A record as the processor makes it: the name relative to the input folder.
    ImageRecord record(const std::string& name, const std::vector<std::string>& companions) {
        touch(input, name);
        ImageRecord r{name, input / name, 1.0};
        for (const auto& companion : companions) {
            touch(input, companion);
            r.companions.push_back(input / companion);
        }
        return r;
    }
};

TEST_F(ShotMoves, ImageAndCompanionsMoveTogether) {
    const ImageRecord shot = record("IMG_0042.JPG", {"IMG_0042.CR2", "IMG_0042.xmp"});
    const auto moved = move_shot(plan_shot_move(shot, output.path()));
    ASSERT_EQ(moved.size(), 3u);
    EXPECT_EQ(moved[0].name, "IMG_0042.JPG");
    EXPECT_EQ(moved[1].name, "IMG_0042.CR2");
    EXPECT_EQ(moved[1].target, output / "IMG_0042.CR2");
    for (const char* name : {"IMG_0042.JPG", "IMG_0042.CR2", "IMG_0042.xmp"}) {
        EXPECT_EQ(test::read_text(output / name), name);
        EXPECT_FALSE(fs::exists(input / name));
    }
    // ... and back, as an undo would.
    move_back(moved);
    for (const char* name : {"IMG_0042.JPG", "IMG_0042.CR2", "IMG_0042.xmp"}) {
        EXPECT_EQ(test::read_text(input / name), name);
        EXPECT_FALSE(fs::exists(output / name));
    }
}

TEST_F(ShotMoves, AClashAnywhereMovesNothing) {
    const ImageRecord shot = record("IMG_0042.JPG", {"IMG_0042.CR2", "IMG_0042.xmp"});
    test::write_text(output / "IMG_0042.xmp", "already here");
    try {
        move_shot(plan_shot_move(shot, output.path()));
        FAIL() << "moved onto an existing file";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_exists);
        EXPECT_EQ(e.path1(), input / "IMG_0042.xmp");
    }
    for (const char* name : {"IMG_0042.JPG", "IMG_0042.CR2", "IMG_0042.xmp"}) EXPECT_TRUE(fs::exists(input / name)) << name;
    EXPECT_FALSE(fs::exists(output / "IMG_0042.JPG"));
    EXPECT_EQ(test::read_text(output / "IMG_0042.xmp"), "already here");
}

TEST_F(ShotMoves, AFailureMidwayPutsBackWhatAlreadyMoved) {
    // Two companions of one name from different folders: both targets are free when checked, but
    // the second move finds the first in its place and fails.
    const ImageRecord shot = record("IMG_1.JPG", {"a/IMG_1.xmp", "b/IMG_1.xmp"});
    EXPECT_THROW(move_shot(plan_shot_move(shot, output.path())), fs::filesystem_error);
    for (const char* name : {"IMG_1.JPG", "a/IMG_1.xmp", "b/IMG_1.xmp"}) EXPECT_EQ(test::read_text(input / name), name);
    EXPECT_TRUE(fs::is_empty(output.path()));
}

TEST_F(ShotMoves, CompanionGoneSinceListingIsLeftOut) {
    const ImageRecord shot = record("IMG_1.JPG", {"IMG_1.xmp"});
    fs::remove(input / "IMG_1.xmp");
    const auto moved = move_shot(plan_shot_move(shot, output.path()));
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(fs::exists(output / "IMG_1.JPG"));
}

TEST_F(ShotMoves, SubfoldersAreRecreatedButNeverReplaced) {
    const ImageRecord nested = record("2024/05/IMG_1.JPG", {"2024/05/IMG_1.CR2"});
    const auto moved = move_shot(plan_shot_move(nested, output.path()));
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[1].name, (fs::path("2024") / "05" / "IMG_1.CR2").string());
    EXPECT_EQ(test::read_text(output / "2024/05/IMG_1.JPG"), "2024/05/IMG_1.JPG");
    EXPECT_EQ(test::read_text(output / "2024/05/IMG_1.CR2"), "2024/05/IMG_1.CR2");

    // A file where a folder should be: nothing moves, the file stays.
    const ImageRecord blocked = record("2025/IMG_2.JPG", {});
    test::write_text(output / "2025", "a file");
    EXPECT_THROW(move_shot(plan_shot_move(blocked, output.path())), fs::filesystem_error);
    EXPECT_EQ(test::read_text(output / "2025"), "a file");
    EXPECT_TRUE(fs::exists(input / "2025/IMG_2.JPG"));

    // No filtered-images folder at all: it is not made up, as without subfolders.
    const ImageRecord orphan = record("2026/IMG_3.JPG", {});
    EXPECT_THROW(move_shot(plan_shot_move(orphan, output / "missing")), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(output / "missing"));
    EXPECT_TRUE(fs::exists(input / "2026/IMG_3.JPG"));
}

}  // namespace
}  // namespace sharpsift
