// Tests of check_filtered_folder: the filtered-images folder is given, exists, and is not the input.
#include "support/fixtures.hpp"
#include "engine/files/filtered_folder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sharpsift {
namespace {

namespace fs = std::filesystem;

TEST(CheckFilteredFolder, RefusesWhatWouldMoveImagesAnywhereButAFolderOfTheirOwn) {
    test::TempDir dir{"filtered-folder"};
    const fs::path input = dir / "photos";
    const fs::path filtered = dir / "blurry";
    fs::create_directories(input);
    fs::create_directories(filtered);
    test::write_text(dir / "a file", "x");
    fs::create_directory_symlink(input, dir / "link to photos");

    struct Case {
        fs::path filtered;
        std::optional<std::string> expected;
    };
    // Appended rather than "\"" + string: GCC 12's -Wrestrict misfires on the latter at -O3.
    std::string quoted = "\"";
    quoted += (dir / "").string();
    const Case cases[] = {
        {filtered, std::nullopt},
        {"", "no filtered-images folder is given (\"Filtered Images Directory\" is empty)"},
        {dir / "missing", "the filtered-images folder " + quoted + "missing\" does not exist"},
        {dir / "a file", "the filtered-images folder " + quoted + "a file\" is not a folder"},
        {input, "the filtered-images folder " + quoted + "photos\" is the input folder"},
        {input / "", "the filtered-images folder " + quoted + "photos/\" is the input folder"},
        {dir / "link to photos", "the filtered-images folder " + quoted + "link to photos\" is the input folder"},
        {dir / "photos" / ".." / "photos", "the filtered-images folder " + quoted + "photos/../photos\" is the input folder"},
        // A name with a line break stays on one line.
        {dir / "two\nlines", "the filtered-images folder " + quoted + "two\\nlines\" does not exist"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_filtered_folder(input, c.filtered), c.expected) << c.filtered;
    }
}

}  // namespace
}  // namespace sharpsift
