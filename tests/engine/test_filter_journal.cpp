// Tests of the filter journal: recording moves and moving them back.
#include "support/fixtures.hpp"
#include "engine/files/filter_journal.hpp"
#include "engine/platform/platform.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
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

// Sets an environment variable for the test's lifetime and puts the old value back.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvironmentVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A journal kept in a file of a throw-away data folder, read back as a restarted program would.
class StoredJournal : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(out.path()); }

    std::unique_ptr<FilterJournal> open() { return std::make_unique<FilterJournal>(file); }

    // Moves the shot's files (written here, each holding its own name) the way a filter does.
    static MovedShot moved(const fs::path& from, const fs::path& to, const std::string& image,
                           const std::vector<std::string>& companions = {}, double score = 1.0) {
        MovedShot shot{ImageRecord{.image_name = image, .image_path = from / image, .blurriness = score}, {}};
        std::vector<std::string> names{image};
        names.insert(names.end(), companions.begin(), companions.end());
        for (const std::string& name : names) {
            test::write_text(from / name, name);
            platform::move_file(from / name, to / name);
            shot.files.push_back({name, from / name, to / name});
            if (name != image) shot.record.companions.push_back(from / name);
        }
        shot.record.size_bytes = 7 * names.size();
        return shot;
    }

    // Everything but the files' order of the folder: what a restart must read back.
    static void expect_same(const std::vector<MovedShot>& a, const std::vector<MovedShot>& b) {
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].record, b[i].record) << i;
            ASSERT_EQ(a[i].files.size(), b[i].files.size()) << i;
            for (std::size_t f = 0; f < a[i].files.size(); ++f) {
                EXPECT_EQ(a[i].files[f].name, b[i].files[f].name);
                EXPECT_EQ(a[i].files[f].source.native(), b[i].files[f].source.native());
                EXPECT_EQ(a[i].files[f].target.native(), b[i].files[f].target.native());
            }
        }
    }

    std::vector<fs::path> leftovers() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(file.parent_path())) {
            if (entry.path() != file) found.push_back(entry.path().filename());
        }
        return found;
    }

    test::TempDir data{"journal-data"};
    test::TempDir in{"journal-in"};
    test::TempDir out{"journal-out"};
    fs::path file = data / "sharpsift" / "filter-journal";
};

TEST_F(StoredJournal, ARestartedProgramUndoesTheLastFilter) {
    std::vector<MovedShot> shots;
    {
        auto journal = open();
        EXPECT_FALSE(journal->load_error());
        journal->begin("focus");
        // Names a text format could trip over: a tab, a newline, a percent sign, bytes that are
        // not UTF-8 (a Latin-1 name), a leading space.
        for (const std::string& name : {std::string("DSC_4509.JPG"), std::string("tab\tand\nnewline.jpg"),
                                        std::string("100% crop.jpg"), std::string("caf\xE9.jpg"),
                                        std::string(" lead.jpg")}) {
            shots.push_back(moved(in.path(), out.path(), name, name == "DSC_4509.JPG"
                                                                   ? std::vector<std::string>{"DSC_4509.CR2", "DSC_4509.xmp"}
                                                                   : std::vector<std::string>{},
                                  59.5 + static_cast<double>(shots.size()) / 3.0));
            journal->record(shots.back());
        }
        journal->flush();
        EXPECT_FALSE(journal->save_error());
    }
    EXPECT_EQ(leftovers(), std::vector<fs::path>{});  // no temporary file left behind

    auto restarted = open();
    EXPECT_FALSE(restarted->load_error());
    EXPECT_EQ(restarted->algorithm(), "focus");
    expect_same(restarted->shots(), shots);

    const UndoReport report = restarted->undo();
    EXPECT_EQ(report.restored.size(), shots.size());
    for (const MovedShot& shot : shots) {
        for (const FileMove& file_move : shot.files) {
            EXPECT_EQ(test::read_text(file_move.source), file_move.name);
            EXPECT_FALSE(fs::exists(file_move.target));
        }
    }
    // Undone: a second restart has nothing left to undo.
    EXPECT_TRUE(open()->empty());
}

TEST_F(StoredJournal, WhatStaysAfterAnUndoIsStillThereAfterARestart) {
    {
        auto journal = open();
        journal->begin("laplacian");
        journal->record(moved(in.path(), out.path(), "a.jpg"));
        journal->record(moved(in.path(), out.path(), "b.jpg"));
        test::write_text(in / "b.jpg", "a new b");  // its place is taken
        const UndoReport report = journal->undo();
        EXPECT_EQ(report.stayed.size(), 1u);
    }
    auto restarted = open();
    ASSERT_EQ(restarted->size(), 1u);
    EXPECT_EQ(restarted->shots()[0].record.image_name, "b.jpg");
    EXPECT_EQ(test::read_text(in / "b.jpg"), "a new b");  // never replaced
}

TEST_F(StoredJournal, ANewFilterEndsTheChanceToUndoTheLastOne) {
    {
        auto journal = open();
        journal->begin("focus");
        journal->record(moved(in.path(), out.path(), "a.jpg"));
    }
    {
        auto journal = open();
        ASSERT_EQ(journal->size(), 1u);
        journal->begin("sobel");  // the next filter
        EXPECT_TRUE(journal->empty());
    }
    auto restarted = open();
    EXPECT_TRUE(restarted->empty());
    EXPECT_EQ(restarted->algorithm(), "sobel");
}

// A write cut short (the program killed in the middle of appending) loses only that shot.
TEST_F(StoredJournal, ABlockCutShortIsLeftOut) {
    std::string whole;
    {
        auto journal = open();
        journal->begin("focus");
        journal->record(moved(in.path(), out.path(), "a.jpg"));
        journal->record(moved(in.path(), out.path(), "b.jpg", {"b.xmp"}));
        whole = test::read_text(file);
    }
    // Every cut inside the last block (after a's "end" line) leaves a alone in the journal.
    const std::size_t b_starts = whole.find("shot\tb.jpg");
    ASSERT_NE(b_starts, std::string::npos);
    for (std::size_t cut = b_starts; cut < whole.size(); cut += 7) {
        test::write_text(file, whole.substr(0, cut));
        auto restarted = open();
        EXPECT_FALSE(restarted->load_error()) << cut;
        ASSERT_EQ(restarted->size(), 1u) << cut;
        EXPECT_EQ(restarted->shots()[0].record.image_name, "a.jpg");
    }
    test::write_text(file, whole);
    EXPECT_EQ(open()->size(), 2u);
}

// Files the program can't read are reported and left as they are until the next filter.
TEST_F(StoredJournal, AnUnreadableFileGivesAnEmptyJournalAndAReason) {
    fs::create_directories(file.parent_path());
    const std::vector<std::pair<std::string, std::string>> cases{
        {"newer version", "sharpsift-filter-journal\t2\nalgorithm\tfocus\n"},
        {"another file", "#!/bin/sh\necho hello\n"},
        {"a bad line", "sharpsift-filter-journal\t1\nalgorithm\tfocus\nshot\ta.jpg\t/in/a.jpg\tnot a number\t0\nend\n"},
        {"a bad escape", "sharpsift-filter-journal\t1\nalgorithm\tfocus\nshot\ta%Zjpg\t/in/a.jpg\t1\t0\nend\n"},
        {"a file outside a block", "sharpsift-filter-journal\t1\nfile\ta.jpg\t/in/a.jpg\t/out/a.jpg\n"},
    };
    for (const auto& [what, text] : cases) {
        test::write_text(file, text);
        auto journal = open();
        EXPECT_TRUE(journal->empty()) << what;
        EXPECT_TRUE(journal->load_error()) << what;
        EXPECT_EQ(test::read_text(file), text) << what;  // untouched by reading
    }
    // An empty file or none at all is an empty journal, not an error.
    test::write_text(file, "");
    EXPECT_FALSE(open()->load_error());
    fs::remove(file);
    EXPECT_FALSE(open()->load_error());
}

// A journal that can't be written still undoes what this session moved, and says why.
TEST_F(StoredJournal, AFailedWriteIsReportedAndTheJournalInMemoryStaysWhole) {
    test::write_text(data / "sharpsift", "a file where the folder should be");
    auto journal = open();
    journal->begin("focus");
    EXPECT_TRUE(journal->save_error());
    journal->record(moved(in.path(), out.path(), "a.jpg"));
    EXPECT_EQ(journal->size(), 1u);
    EXPECT_EQ(journal->undo().restored.size(), 1u);
    EXPECT_EQ(test::read_text(in / "a.jpg"), "a.jpg");

    // Once the folder can be written again, the next write brings the file up to date.
    fs::remove(data / "sharpsift");
    journal->begin("focus");
    EXPECT_FALSE(journal->save_error());
    journal->record(moved(in.path(), out.path(), "b.jpg"));
    EXPECT_EQ(open()->size(), 1u);
}

TEST(JournalFile, LivesInTheUsersDataFolder) {
    test::TempDir home{"journal-home"};
    EnvironmentVariable home_variable("HOME", home.path().string());
    {
        EnvironmentVariable data("XDG_DATA_HOME", home.path().string() + "/data");
        EXPECT_EQ(journal_file(), home.path() / "data" / "sharpsift" / "filter-journal");
    }
    for (const std::optional<std::string>& unset_or_relative : {std::optional<std::string>(), std::optional<std::string>("rel/data")}) {
        EnvironmentVariable data("XDG_DATA_HOME", unset_or_relative);
        EXPECT_EQ(journal_file(), home.path() / ".local" / "share" / "sharpsift" / "filter-journal");
    }
}

TEST(AtomicWrite, ReplacesTheWholeFileOrNothing) {
    test::TempDir folder{"atomic"};
    const fs::path file = folder / "f.txt";
    platform::write_file_atomically(file, "first");
    platform::write_file_atomically(file, "second, longer");
    EXPECT_EQ(test::read_text(file), "second, longer");
    platform::write_file_atomically(file, "");
    EXPECT_EQ(test::read_text(file), "");
    EXPECT_THROW(platform::write_file_atomically(folder / "missing" / "f.txt", "x"), fs::filesystem_error);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left

    platform::append_to_file(folder / "g.txt", "one\n", false);
    platform::append_to_file(folder / "g.txt", "two\n", true);
    EXPECT_EQ(test::read_text(folder / "g.txt"), "one\ntwo\n");
}

}  // namespace
}  // namespace sharpsift
