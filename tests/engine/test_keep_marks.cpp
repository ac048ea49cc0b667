// Tests of the keep marks: a mark belongs to the file, however its path is spelled.
#include "support/fixtures.hpp"
#include "engine/files/keep_marks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sharpsift {
namespace {

namespace fs = std::filesystem;

// Restores the working folder at the end of the test.
class WorkingFolder {
public:
    explicit WorkingFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
    ~WorkingFolder() { fs::current_path(old_); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    fs::path old_;
};

TEST(KeepMarks, AFileIsOneKeyHoweverItsPathIsSpelled) {
    test::TempDir dir("keep");
    fs::create_directories(dir / "photos" / "2024");
    test::write_text(dir / "photos" / "a.jpg", "a");
    fs::create_directory_symlink(dir / "photos", dir / "link");
    const WorkingFolder working(dir.path());

    const KeepMarks::Key key = KeepMarks::key_of(dir / "photos" / "a.jpg");
    for (const fs::path& spelling : {fs::path("photos/a.jpg"), fs::path("photos//a.jpg"), fs::path("./photos/2024/../a.jpg"),
                                     dir / "link" / "a.jpg", dir / "photos" / "." / "a.jpg"}) {
        EXPECT_EQ(KeepMarks::key_of(spelling), key) << spelling;
    }
    EXPECT_TRUE(fs::path(key).is_absolute());
    EXPECT_NE(KeepMarks::key_of(dir / "photos" / "b.jpg"), key);
    // A file that is gone (moved by a filter) still has its key, from its folder's.
    EXPECT_EQ(KeepMarks::key_of("link/gone.jpg"), KeepMarks::key_of(dir / "photos" / "gone.jpg"));
    EXPECT_EQ(fs::path(KeepMarks::key_of(dir / "photos" / "gone.jpg")).filename(), "gone.jpg");
}

TEST(KeepMarks, SetAndUnsetByKey) {
    KeepMarks marks;
    EXPECT_FALSE(marks.kept("/a/b.jpg"));
    marks.set("/a/b.jpg", true);
    marks.set("/a/b.jpg", true);
    marks.set("/a/c.jpg", true);
    EXPECT_TRUE(marks.kept("/a/b.jpg"));
    EXPECT_EQ(marks.size(), 2u);
    marks.set("/a/b.jpg", false);
    EXPECT_FALSE(marks.kept("/a/b.jpg"));
    EXPECT_TRUE(marks.kept("/a/c.jpg"));
    marks.set("/a/never.jpg", false);
    EXPECT_EQ(marks.size(), 1u);
}

}  // namespace
}  // namespace sharpsift
