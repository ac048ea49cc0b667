// Tests of the filter journal: recording moves and moving them back.
#include "support/fixtures.hpp"
#include "engine/files/filter_journal.hpp"
#include "engine/platform.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sharpsift {
namespace {

namespace fs = std::filesystem;
using Outcome = UndoStep::Outcome;

// Files in an input and a filtered-images folder, moved the way a filter moves them.
class Journal : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(out.path()); }

    // Writes the shot's files into the input folder (each holding its own name), moves them to
    // the output folder and records the shot.
    MovedShot filter(const std::string& image, const std::vector<std::string>& companions = {}) {
        MovedShot shot{ImageRecord{.image_name = image, .image_path = in / image, .blurriness = 1.0}, {}};
        std::vector<std::string> names{image};
        names.insert(names.end(), companions.begin(), companions.end());
        for (const std::string& name : names) {
            test::write_text(in / name, name);
            platform::move_file(in / name, out / name);
            shot.files.push_back({name, in / name, out / name});
        }
        journal.record(shot);
        return shot;
    }
    std::vector<std::pair<std::string, Outcome>> steps(const UndoReport& report) const {
        std::vector<std::pair<std::string, Outcome>> out_steps;
        for (const UndoStep& step : report.steps) out_steps.emplace_back(step.file.name, step.outcome);
        return out_steps;
    }
    std::vector<std::string> restored(const UndoReport& report) const {
        std::vector<std::string> names;
        for (const ImageRecord& record : report.restored) names.push_back(record.image_name);
        return names;
    }

    test::TempDir in{"journal-in"};
    test::TempDir out{"journal-out"};
    FilterJournal journal;
};

TEST_F(Journal, UndoMovesEverythingBackLastFirst) {
    filter("a.jpg");
    filter("b.jpg", {"b.CR2", "b.xmp"});
    filter("c.jpg");
    EXPECT_EQ(journal.size(), 3u);

    const UndoReport report = journal.undo();
    // The last shot first; inside a shot the image, which moved first, goes back last.
    EXPECT_EQ(steps(report), (std::vector<std::pair<std::string, Outcome>>{{"c.jpg", Outcome::moved_back},
                                                                         {"b.xmp", Outcome::moved_back},
                                                                         {"b.CR2", Outcome::moved_back},
                                                                         {"b.jpg", Outcome::moved_back},
                                                                         {"a.jpg", Outcome::moved_back}}));
    EXPECT_TRUE(report.steps[3].is_image);
    EXPECT_FALSE(report.steps[2].is_image);
    EXPECT_EQ(restored(report), (std::vector<std::string>{"c.jpg", "b.jpg", "a.jpg"}));
    for (const char* name : {"a.jpg", "b.jpg", "b.CR2", "b.xmp", "c.jpg"}) {
        EXPECT_EQ(test::read_text(in / name), name);
        EXPECT_FALSE(fs::exists(out / name)) << name;
    }
    EXPECT_TRUE(journal.empty());
    EXPECT_TRUE(journal.undo().steps.empty());  // nothing left to undo
}

// A file whose place is taken stays where it is, whole shot included, and nothing is replaced.
TEST_F(Journal, UndoNeverReplacesAndKeepsAShotTogether) {
    filter("a.jpg");
    filter("b.jpg", {"b.CR2"});
    filter("c.jpg");
    test::write_text(in / "b.CR2", "someone else's");
    test::write_text(in / "c.jpg", "a new c");

    UndoReport report = journal.undo();
    EXPECT_EQ(steps(report), (std::vector<std::pair<std::string, Outcome>>{
                                 {"c.jpg", Outcome::taken}, {"b.CR2", Outcome::taken}, {"a.jpg", Outcome::moved_back}}));
    EXPECT_EQ(restored(report), (std::vector<std::string>{"a.jpg"}));
    EXPECT_EQ(test::read_text(in / "c.jpg"), "a new c");
    EXPECT_EQ(test::read_text(out / "c.jpg"), "c.jpg");
    EXPECT_EQ(test::read_text(in / "b.CR2"), "someone else's");
    EXPECT_EQ(test::read_text(out / "b.CR2"), "b.CR2");
    EXPECT_EQ(test::read_text(out / "b.jpg"), "b.jpg");  // stays with its RAW
    EXPECT_FALSE(fs::exists(in / "b.jpg"));
    EXPECT_EQ(test::read_text(in / "a.jpg"), "a.jpg");
    ASSERT_EQ(report.stayed.size(), 2u);
    EXPECT_EQ(report.stayed[0].record.image_name, "b.jpg");  // in the order the filter moved them
    EXPECT_EQ(report.stayed[1].record.image_name, "c.jpg");

    // What stayed can still be undone once its place is free.
    EXPECT_EQ(journal.size(), 2u);
    fs::remove(in / "c.jpg");
    report = journal.undo();
    EXPECT_EQ(restored(report), (std::vector<std::string>{"c.jpg"}));
    EXPECT_EQ(test::read_text(in / "c.jpg"), "c.jpg");
    EXPECT_EQ(journal.size(), 1u);
}

TEST_F(Journal, AFileNoLongerInTheFilteredFolderIsReportedAndDropped) {
    filter("a.jpg", {"a.xmp"});
    filter("gone.jpg");
    fs::remove(out / "gone.jpg");
    fs::remove(out / "a.xmp");

    const UndoReport report = journal.undo();
    EXPECT_EQ(steps(report), (std::vector<std::pair<std::string, Outcome>>{
                                 {"gone.jpg", Outcome::missing}, {"a.xmp", Outcome::missing}, {"a.jpg", Outcome::moved_back}}));
    EXPECT_EQ(restored(report), (std::vector<std::string>{"a.jpg"}));
    EXPECT_TRUE(journal.empty());
}

// The sidecar goes back first; when the image then can't, the sidecar returns to the image.
TEST_F(Journal, AFailedMoveBackReturnsTheShotToTheFilteredFolder) {
    const fs::path gone = in / "gone";
    MovedShot shot{ImageRecord{.image_name = "x.jpg", .image_path = gone / "x.jpg", .blurriness = 1.0}, {}};
    shot.files.push_back({"x.jpg", gone / "x.jpg", out / "x.jpg"});  // its folder no longer exists
    shot.files.push_back({"x.xmp", in / "x.xmp", out / "x.xmp"});
    for (const FileMove& file : shot.files) test::write_text(file.target, file.name);
    journal.record(shot);

    const UndoReport report = journal.undo();
    ASSERT_EQ(report.steps.size(), 1u);
    EXPECT_EQ(report.steps[0].file.name, "x.jpg");
    EXPECT_EQ(report.steps[0].outcome, Outcome::failed);
    EXPECT_FALSE(report.steps[0].reason.empty());
    EXPECT_TRUE(report.restored.empty());
    EXPECT_EQ(test::read_text(out / "x.jpg"), "x.jpg");
    EXPECT_EQ(test::read_text(out / "x.xmp"), "x.xmp");  // back with its image
    EXPECT_FALSE(fs::exists(in / "x.xmp"));
    EXPECT_EQ(journal.size(), 1u);
}

}  // namespace
}  // namespace sharpsift
