// Tests of the platform unit: moves that never replace, files opened without blocking.
#include "support/fixtures.hpp"
#include "engine/platform/platform.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace sharpsift {
namespace {

namespace fs = std::filesystem;
using platform::move_file;

// Each case runs once within one file system and once across two: the build's temporary folder
// and /dev/shm (a tmpfs), where a move has to copy.
class MoveFile : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
            other_ = std::make_unique<test::TempDir>(fs::path("/dev/shm"), "move-target");
            test::write_text(source_dir / "probe", "x");
            std::error_code ec;
            fs::rename(source_dir / "probe", other_->path() / "probe", ec);
            if (!ec) GTEST_SKIP() << "/dev/shm is on the same file system as " << source_dir.path();
            fs::remove(source_dir / "probe");
        }
    }
    fs::path target_dir() const { return GetParam() ? other_->path() : source_dir.path() / "out"; }
#ifndef _WIN32
    // A move that copies: across volumes through move_file, on one volume through the copy it
    // would take there.
    void move_copying(const fs::path& source, const fs::path& target, const platform::AfterCopy& after_copy) const {
        if (GetParam()) {
            move_file(source, target, after_copy);
        } else {
            platform::move_by_copy(source, target, after_copy);
        }
    }
#endif

    test::TempDir source_dir{"move-source"};
    std::unique_ptr<test::TempDir> other_;
};

TEST_P(MoveFile, MovesContentPermissionsAndTimestamp) {
    fs::create_directories(target_dir());
    const fs::path source = source_dir / "photo.jpg";
    const std::string content(3'000'000, 'q');  // more than one copy buffer
    test::write_text(source, content + "end");
    fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const auto mtime = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(source, mtime);

    const fs::path target = target_dir() / "photo.jpg";
    move_file(source, target);

    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(test::read_text(target), content + "end");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(fs::last_write_time(target), mtime);
}

TEST_P(MoveFile, NeverReplacesAnExistingFile) {
    fs::create_directories(target_dir());
    const fs::path source = source_dir / "a.jpg";
    const fs::path target = target_dir() / "a.jpg";
    test::write_text(source, "new");
    test::write_text(target, "precious");

    EXPECT_THROW(move_file(source, target), fs::filesystem_error);
    EXPECT_EQ(test::read_text(target), "precious");
    EXPECT_EQ(test::read_text(source), "new");
}

TEST_P(MoveFile, FailuresLeaveTheSourceAndNoPartialTarget) {
    const fs::path source = source_dir / "b.jpg";
    test::write_text(source, "data");

    // The target folder does not exist.
    const fs::path missing_folder = target_dir() / "missing" / "b.jpg";
    try {
        move_file(source, missing_folder);
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1(), source);
        EXPECT_EQ(e.path2(), missing_folder);
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_TRUE(fs::exists(source));
    EXPECT_FALSE(fs::exists(missing_folder));

    // The source is gone.
    fs::create_directories(target_dir());
    EXPECT_THROW(move_file(source_dir / "gone.jpg", target_dir() / "gone.jpg"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(target_dir() / "gone.jpg"));
}

#ifndef _WIN32
// An editor saves a new version while the move copies the old one: it writes a temporary file and
// renames it over the name. The move must then remove nothing: the new version stays at its name,
// the copy of the old one at the target, and the error says so.
TEST_P(MoveFile, ASourceReplacedDuringTheCopyIsKeptWithTheCopy) {
    fs::create_directories(target_dir());
    const fs::path source = source_dir / "IMG_1.CR2";
    const fs::path target = target_dir() / "IMG_1.CR2";
    test::write_text(source, "old version");
    const auto save_new_version = [&] {
        test::write_text(source_dir / "IMG_1.CR2.tmp", "new version");
        fs::rename(source_dir / "IMG_1.CR2.tmp", source);
    };
    try {
        move_copying(source, target, save_new_version);
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), platform::MoveError::source_replaced);
        EXPECT_EQ(e.path1(), source);
        EXPECT_EQ(e.path2(), target);
        EXPECT_NE(std::string(e.what()).find("nothing was removed"), std::string::npos) << e.what();
    }
    EXPECT_EQ(test::read_text(source), "new version");
    EXPECT_EQ(test::read_text(target), "old version");
    // Nothing else is left beside the source.
    for (const auto& entry : fs::directory_iterator(source_dir.path())) {
        EXPECT_TRUE(entry.path() == source || entry.path() == source_dir / "out") << entry.path();
    }
}

// Written to in place once copied: the same file, but no longer the version copied.
TEST_P(MoveFile, ASourceWrittenToAfterTheCopyIsKeptWithTheCopy) {
    fs::create_directories(target_dir());
    const fs::path source = source_dir / "IMG_2.jpg";
    const fs::path target = target_dir() / "IMG_2.jpg";
    test::write_text(source, "first");
    fs::last_write_time(source, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const auto write_in_place = [&] { test::write_text(source, "later"); };  // same size, new time
    try {
        move_copying(source, target, write_in_place);
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), platform::MoveError::source_replaced) << e.what();
    }
    EXPECT_EQ(test::read_text(source), "later");
    EXPECT_EQ(test::read_text(target), "first");
}

// A source untouched during the copy goes, and nothing is left beside it.
TEST_P(MoveFile, AnUnchangedSourceIsRemovedAfterTheCopy) {
    fs::create_directories(target_dir());
    const fs::path source = source_dir / "IMG_3.jpg";
    const fs::path target = target_dir() / "IMG_3.jpg";
    test::write_text(source, "photo");
    int calls = 0;
    move_copying(source, target, [&] { ++calls; });
    EXPECT_EQ(calls, 1);  // it did copy
    EXPECT_EQ(test::read_text(target), "photo");
    for (const auto& entry : fs::directory_iterator(source_dir.path())) {
        EXPECT_EQ(entry.path(), source_dir / "out");
    }
}
#endif

INSTANTIATE_TEST_SUITE_P(Volumes, MoveFile, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AcrossVolumes" : "SameVolume"; });

#if defined(__linux__) && defined(__GLIBC__)
TEST(LibrarySymbol, FindsAFunctionAndSaysWhyWhenItCannot) {
    std::string error;
    void* address = platform::library_symbol("libm.so.6", "cos", error);
    ASSERT_NE(address, nullptr) << error;
    EXPECT_EQ(reinterpret_cast<double (*)(double)>(address)(0.0), 1.0);

    EXPECT_EQ(platform::library_symbol("libsharpsift-no-such-library.so", "cos", error), nullptr);
    EXPECT_NE(error.find("libsharpsift-no-such-library.so"), std::string::npos) << error;
    error.clear();
    EXPECT_EQ(platform::library_symbol("libm.so.6", "sharpsift_no_such_function", error), nullptr);
    EXPECT_NE(error.find("sharpsift_no_such_function"), std::string::npos) << error;
}
#endif

}  // namespace
}  // namespace sharpsift
