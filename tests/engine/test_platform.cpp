// Tests of the platform unit: moves that never replace, files opened without blocking.
#include "support/fixtures.hpp"
#include "engine/platform.hpp"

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
        }
    }
    fs::path target_dir() const { return GetParam() ? other_->path() : source_dir.path() / "out"; }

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

INSTANTIATE_TEST_SUITE_P(Volumes, MoveFile, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AcrossVolumes" : "SameVolume"; });

}  // namespace
}  // namespace sharpsift
