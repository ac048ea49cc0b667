// What a listing's options left out: the other formats' files and the subfolders' images, counted
// without changing what is listed.
#include "support/fixtures.hpp"
#include "engine/files/image_listing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sharpsift {
namespace {

namespace fs = std::filesystem;

void touch(const test::TempDir& dir, const std::string& relative) {
    fs::create_directories((dir / relative).parent_path());
    test::write_text(dir / relative, relative);
}

std::vector<std::string> images_of(const std::vector<ListedShot>& shots) {
    std::vector<std::string> images;
    for (const ListedShot& shot : shots) images.push_back(shot.image.generic_string());
    return images;
}

// A folder with a RAW+JPEG pair, a RAW alone, a HEIC, a TIFF and a WebP; a subfolder with a pair,
// a PNG and a HEIC and, below it, a BMP; a hidden folder, the filtered-images folder and a link to
// the subfolder, whose images are never input.
class LeftOut : public ::testing::Test {
protected:
    test::TempDir dir{"left-out"};
    void SetUp() override {
        for (const char* name : {"a.jpg", "a.CR2", "b.dng", "c.heic", "d.tif", "e.webp", "f.png", "notes.txt",
                                 ".hidden/x.jpg", "sub/g.jpg", "sub/g.nef", "sub/h.png", "sub/k.heic", "sub/deeper/m.bmp",
                                 "filtered/n.jpg", "filtered/o.dng"}) {
            touch(dir, name);
        }
        std::error_code ec;
        fs::create_directory_symlink(dir / "sub", dir / "link", ec);  // where links can be made
    }
    ListingOptions options(bool all_formats, bool recursive) const {
        return {all_formats, recursive, dir / "filtered"};
    }
};

TEST_F(LeftOut, CountsWhatEachOptionWouldAdd) {
    // Counted by hand from the folder above.
    struct Case {
        bool all_formats;
        bool recursive;
        std::size_t other_formats;  // not a.CR2 (listed with a.jpg), nor sub/g.nef
        std::size_t in_subfolders;  // shots, as the recursive listing would give them
    };
    const Case cases[] = {
        {false, false, 4, 3},  // b.dng c.heic d.tif e.webp; sub/g.jpg sub/h.png sub/deeper/m.bmp
        {true, false, 0, 4},   // ... and sub/k.heic
        {false, true, 5, 0},   // the top's four and sub/k.heic
        {true, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "all formats " << c.all_formats << ", subfolders " << c.recursive);
        ListingOmissions left_out;
        left_out.other_formats = 99;  // a listing starts its count afresh
        const auto listed = list_shots(dir.path(), options(c.all_formats, c.recursive), &left_out);
        EXPECT_EQ(left_out.other_formats, c.other_formats);
        EXPECT_EQ(left_out.in_subfolders, c.in_subfolders);
        EXPECT_TRUE(left_out.subfolders_counted_whole);
        EXPECT_EQ(left_out.any(), c.other_formats + c.in_subfolders > 0);
        // Counting changes nothing of what is listed.
        EXPECT_EQ(images_of(listed), images_of(list_shots(dir.path(), options(c.all_formats, c.recursive))));
    }
}

TEST_F(LeftOut, TheSubfoldersCountStopsAtItsLimit) {
    // sub holds 5 entries (g.jpg g.nef h.png k.heic deeper), deeper 1: 6 to read in all.
    for (const std::size_t limit : {std::size_t{0}, std::size_t{2}, std::size_t{5}}) {
        ListingOmissions left_out;
        list_shots(dir.path(), options(false, false), &left_out, limit);
        EXPECT_FALSE(left_out.subfolders_counted_whole) << limit;
        EXPECT_LT(left_out.in_subfolders, 3u) << limit;  // a lower bound
        EXPECT_EQ(left_out.other_formats, 4u) << limit;  // the top folder is counted whole
    }
    ListingOmissions left_out;
    list_shots(dir.path(), options(false, false), &left_out, 6);
    EXPECT_TRUE(left_out.subfolders_counted_whole);
    EXPECT_EQ(left_out.in_subfolders, 3u);
}

TEST(LeftOutNothing, AFolderWithOnlyClassicImagesLeavesNothingOut) {
    test::TempDir dir{"left-out-none"};
    touch(dir, "a.jpg");
    touch(dir, "a.xmp");
    touch(dir, "b.png");
    fs::create_directories(dir / "empty");
    ListingOmissions left_out;
    EXPECT_EQ(list_shots(dir.path(), {}, &left_out).size(), 2u);
    EXPECT_FALSE(left_out.any());
}

}  // namespace
}  // namespace sharpsift
