// Tests of the filter session: what a filter would move, the filter itself (shots all or nothing,
// stopping at the first clash) and its undo (never replacing), through the session alone.
#include "support/fixtures.hpp"
#include "engine/files/filter_session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace sharpsift {
namespace {

namespace fs = std::filesystem;

// Records whose files are in an input folder, filtered into an output folder.
class Session : public ::testing::Test {
protected:
    // Writes the image and its companions (each file holding its own name, so its size is the
    // name's length) and adds the record; returns its index.
    std::size_t add(const std::string& name, double score, const std::vector<std::string>& companions = {}) {
        ImageRecord record{.image_name = name, .image_path = in / name, .blurriness = score, .size_bytes = name.size()};
        test::write_text(in / name, name);
        for (const std::string& companion : companions) {
            test::write_text(in / companion, companion);
            record.companions.push_back(in / companion);
            record.size_bytes += companion.size();
        }
        return session.add({record});
    }
    // Every record, in the order added.
    std::vector<std::size_t> all() const {
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < session.size(); ++i) order.push_back(i);
        return order;
    }
    SessionReport filter(int threshold) { return session.filter(threshold, out.path(), all()); }
    static std::vector<std::string> texts(const SessionReport& report) {
        std::vector<std::string> lines;
        for (const auto& line : report.lines) lines.push_back(line.text);
        return lines;
    }
    std::string moved(const std::string& name) const {
        return "Moved filtered image: " + name + " to " + (out / name).string();
    }
    std::string companion(const std::string& name) const {
        return "Moved companion file: " + name + " to " + (out / name).string();
    }
    std::string back(const std::string& name, bool image = true) const {
        return std::string(image ? "Moved back filtered image: " : "Moved back companion file: ") + name + " to " +
               (in / name).string();
    }

    test::TempDir in{"session-in"};
    test::TempDir out{"session-out"};
    FilterSession session;
};

TEST(WouldMove, StrictlyBelowTheThresholdAndNeitherKeptNorMoved) {
    const ImageRecord record{.image_name = "a.jpg", .image_path = "/in/a.jpg", .blurriness = 599.5};
    const RecordMarks none;
    const RecordMarks kept{.keep = true, .moved_to = {}};
    const RecordMarks moved{.keep = false, .moved_to = fs::path("/out/a.jpg")};
    struct Case {
        int threshold;
        const RecordMarks& marks;
        bool expected;
    };
    for (const Case& c : {Case{600, none, true}, Case{599, none, false}, Case{600, kept, false},
                          Case{600, moved, false}, Case{1000000, moved, false}}) {
        EXPECT_EQ(would_move(record, c.marks, c.threshold), c.expected) << c.threshold;
    }
    const ImageRecord at_threshold{.image_name = "b.jpg", .image_path = "/in/b.jpg", .blurriness = 600.0};
    EXPECT_FALSE(would_move(at_threshold, none, 600));
}

// Names holding a line break, a tab or a backslash are written escaped in every line (moved,
// moved back), so that each line stays one line.
TEST_F(Session, NamesInLinesAreEscapedToOneLine) {
    add("two\nlines.jpg", 1.0, {"two\nlines.jpg.xmp"});
    add("tab\tand\\.jpg", 2.0);
    const SessionReport report = filter(600);
    const std::string out_text = out.path().string();
    const std::string in_text = in.path().string();
    EXPECT_EQ(texts(report),
              (std::vector<std::string>{"Moved filtered image: two\\nlines.jpg to " + out_text + "/two\\nlines.jpg",
                                        "Moved companion file: two\\nlines.jpg.xmp to " + out_text + "/two\\nlines.jpg.xmp",
                                        "Moved filtered image: tab\\tand\\\\.jpg to " + out_text + "/tab\\tand\\\\.jpg",
                                        "Done! Filtered 2 images"}));
    const std::vector<std::string> undone = texts(session.undo());
    ASSERT_GE(undone.size(), 4u);
    EXPECT_EQ(undone[0], "Moved back filtered image: tab\\tand\\\\.jpg to " + in_text + "/tab\\tand\\\\.jpg");
    EXPECT_EQ(undone[1], "Moved back companion file: two\\nlines.jpg.xmp to " + in_text + "/two\\nlines.jpg.xmp");
    EXPECT_EQ(undone[2], "Moved back filtered image: two\\nlines.jpg to " + in_text + "/two\\nlines.jpg");
    for (const std::string& line : undone) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST_F(Session, TheCountFollowsMarksAsAFullRecountWould) {
    add("a.jpg", 3.0);
    add("b.jpg", 2.0, {"b.CR2"});
    add("c.jpg", 1.0);
    add("sharp.jpg", 900.0);
    session.set_threshold(600);
    // Three below 600: 5 + (5 + 5) + 5 bytes.
    EXPECT_EQ(session.count(), (FilterCount{.moving = 3, .kept = 0, .moved = 0, .bytes = 20}));

    const std::vector<std::size_t> keep{0, 2, 3};
    EXPECT_EQ(session.set_keep(keep, true), keep);
    EXPECT_EQ(session.count(), (FilterCount{.moving = 1, .kept = 2, .moved = 0, .bytes = 10}));
    EXPECT_EQ(session.count(), session.count_at(600));
    const std::vector<std::size_t> again{0};
    EXPECT_TRUE(session.set_keep(again, true).empty());  // no change, nothing to redraw

    session.set_threshold(2);  // only c.jpg is below 2, and it is kept
    EXPECT_EQ(session.count(), (FilterCount{.moving = 0, .kept = 1, .moved = 0, .bytes = 0}));
    session.set_threshold(std::nullopt);
    EXPECT_EQ(session.count(), FilterCount{});
    EXPECT_TRUE(session.would_move(1, 600));
    EXPECT_FALSE(session.would_move(0, 600));
}

TEST_F(Session, FilterMovesOnlyScoresStrictlyBelowTheThresholdInTheOrderGiven) {
    add("below.jpg", 599.9);
    add("equal.jpg", 600.0);
    add("lowest.jpg", 1.0);
    const std::vector<std::size_t> order{2, 1, 0};
    const SessionReport report = session.filter(600, out.path(), order);
    EXPECT_EQ(texts(report), (std::vector<std::string>{moved("lowest.jpg"), moved("below.jpg"), "Done! Filtered 2 images"}));
    EXPECT_EQ(report.moved, 2u);
    EXPECT_FALSE(report.stopped);
    EXPECT_FALSE(report.any_failure());
    EXPECT_TRUE(fs::exists(out / "below.jpg"));
    EXPECT_TRUE(fs::exists(in / "equal.jpg"));
    EXPECT_TRUE(session.empty());  // a filter that ran to its end lets go of the records
    EXPECT_TRUE(session.can_undo());
}

TEST_F(Session, AShotMovesAllOrNothingAndAClashStopsTheFilterThere) {
    add("first.jpg", 3.0);
    add("IMG_1.JPG", 2.0, {"IMG_1.CR2", "IMG_1.xmp"});
    add("last.jpg", 1.0);
    test::write_text(out / "IMG_1.xmp", "already here");

    const SessionReport report = filter(600);
    ASSERT_EQ(report.lines.size(), 2u);
    EXPECT_EQ(report.lines[0].text, moved("first.jpg"));
    EXPECT_EQ(report.lines[1].text,
              "Filter stopped at IMG_1.JPG: the filtered-images folder already has a file named IMG_1.xmp, which "
              "moves with it; nothing was replaced. 1 image was moved before it.");
    EXPECT_NE(report.lines[1].failure.find("IMG_1.xmp"), std::string::npos) << report.lines[1].failure;
    EXPECT_TRUE(report.stopped);
    EXPECT_EQ(report.moved, 1u);
    EXPECT_EQ(report.marked, (std::vector<std::size_t>{0}));
    // None of the shot moved, nothing was replaced, and nothing after it was tried.
    for (const char* name : {"IMG_1.JPG", "IMG_1.CR2", "IMG_1.xmp", "last.jpg"}) EXPECT_TRUE(fs::exists(in / name)) << name;
    EXPECT_FALSE(fs::exists(out / "IMG_1.JPG"));
    EXPECT_FALSE(fs::exists(out / "IMG_1.CR2"));
    EXPECT_EQ(test::read_text(out / "IMG_1.xmp"), "already here");
    // The session keeps every record, the moved one marked.
    ASSERT_EQ(session.size(), 3u);
    EXPECT_EQ(session.marks(0).moved_to, out / "first.jpg");
    EXPECT_FALSE(session.marks(1).moved());

    // Once the clash is sorted out, the next filter goes on after what moved already.
    fs::remove(out / "IMG_1.xmp");
    const SessionReport resumed = filter(600);
    EXPECT_EQ(texts(resumed), (std::vector<std::string>{moved("IMG_1.JPG"), companion("IMG_1.CR2"), companion("IMG_1.xmp"),
                                                         moved("last.jpg"), "Done! Filtered 2 images"}));
    for (const char* name : {"first.jpg", "IMG_1.JPG", "IMG_1.CR2", "IMG_1.xmp", "last.jpg"}) {
        EXPECT_EQ(test::read_text(out / name), name);
        EXPECT_FALSE(fs::exists(in / name)) << name;
    }
}

TEST_F(Session, EachReasonAFilterStopsHasItsLine) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string line;
    };
    const std::vector<Case> cases{
        {"image clash", [this] { test::write_text(out / "a.jpg", "other"); },
         "Filter stopped at a.jpg: the filtered-images folder already has a file of that name; nothing was replaced. "
         "No image was moved before it."},
        {"image gone", [this] { fs::remove(in / "a.jpg"); },
         "Filter stopped at a.jpg: the file is no longer in the input folder. No image was moved before it."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session.clear();
        add("a.jpg", 1.0);
        c.arrange();
        const SessionReport report = filter(600);
        EXPECT_EQ(texts(report), (std::vector<std::string>{c.line}));
        EXPECT_TRUE(report.stopped);
        EXPECT_TRUE(report.lines.back().is_failure());
        fs::remove(out / "a.jpg");
    }

    // A filtered-images folder that does not exist.
    session.clear();
    add("b.jpg", 1.0);
    const fs::path missing = out / "missing";
    const std::vector<std::size_t> order{0};
    const SessionReport report = session.filter(600, missing, order);
    EXPECT_EQ(texts(report), (std::vector<std::string>{"Not filtering: the filtered-images folder \"" +
                                                       missing.string() + "\" does not exist; nothing was moved."}));
    EXPECT_TRUE(report.stopped);
    EXPECT_TRUE(fs::exists(in / "b.jpg"));
}

// Nowhere to go, or back into the input folder: nothing moves, and the last filter's undo stays.
TEST_F(Session, AFilteredFolderThatIsMissingOrTheInputMovesNothing) {
    add("a.jpg", 1.0);
    ASSERT_EQ(filter(600).moved, 1u);
    add("b.jpg", 1.0);
    const std::vector<std::size_t> order{0};
    for (const fs::path& target : {fs::path(), in.path(), in.path() / "." }) {
        const SessionReport report = session.filter(600, target, order);
        ASSERT_EQ(report.lines.size(), 1u) << target;
        EXPECT_TRUE(report.lines.front().text.starts_with("Not filtering: ")) << report.lines.front().text;
        EXPECT_TRUE(report.lines.front().is_failure());
        EXPECT_TRUE(report.stopped);
        EXPECT_EQ(report.moved, 0u);
    }
    EXPECT_TRUE(fs::exists(in / "b.jpg"));
    EXPECT_TRUE(session.can_undo());
}

TEST_F(Session, KeptRecordsStayAndAreCounted) {
    add("a.jpg", 3.0);
    add("b.jpg", 2.0);
    add("c.jpg", 1.0);
    const std::vector<std::size_t> keep{0, 2};
    session.set_keep(keep, true);
    const SessionReport report = filter(600);
    EXPECT_EQ(texts(report), (std::vector<std::string>{moved("b.jpg"), "Done! Filtered 1 images",
                                                       "Kept 2 images below the threshold"}));
    EXPECT_EQ(report.kept, 2u);
    EXPECT_TRUE(fs::exists(in / "a.jpg"));
    EXPECT_TRUE(fs::exists(in / "c.jpg"));

    // Everything below kept: nothing moves, and there is nothing to undo.
    session.undo();
    session.clear();
    add("d.jpg", 1.0);
    const std::vector<std::size_t> first{0};
    session.set_keep(first, true);
    EXPECT_EQ(texts(filter(600)), (std::vector<std::string>{"Done! Filtered 0 images", "Kept 1 image below the threshold"}));
    EXPECT_FALSE(session.can_undo());
}

TEST_F(Session, UndoAfterAFullFilterBringsFilesAndRecordsBackWithTheirMarks) {
    add("a.jpg", 3.0);
    add("b.jpg", 2.0, {"b.CR2"});
    add("kept.jpg", 1.0);
    add("sharp.jpg", 900.0);
    const std::vector<std::size_t> keep{2};
    session.set_keep(keep, true);
    filter(600);
    ASSERT_TRUE(session.empty());

    const SessionReport report = session.undo();
    EXPECT_EQ(texts(report), (std::vector<std::string>{back("b.CR2", false), back("b.jpg"), back("a.jpg"),
                                                       "Undo done! Moved back 2 images"}));
    EXPECT_EQ(report.moved, 2u);
    for (const char* name : {"a.jpg", "b.jpg", "b.CR2", "kept.jpg", "sharp.jpg"}) {
        EXPECT_EQ(test::read_text(in / name), name);
        EXPECT_FALSE(fs::exists(out / name)) << name;
    }
    ASSERT_EQ(session.size(), 4u);
    for (std::size_t i = 0; i < session.size(); ++i) {
        EXPECT_FALSE(session.marks(i).moved()) << session.record(i).image_name;
        EXPECT_EQ(session.marks(i).keep, session.record(i).image_name == "kept.jpg");
    }
    EXPECT_EQ(session.record(*session.find(in / "b.jpg")).companions.size(), 1u);  // the record as it was
    EXPECT_FALSE(session.can_undo());
}

TEST_F(Session, UndoNeverReplacesAndKeepsTheShotForALaterUndo) {
    add("a.jpg", 3.0);
    add("b.jpg", 2.0, {"b.xmp"});
    filter(600);
    test::write_text(in / "b.xmp", "a new sidecar");  // one file of the shot has its place taken

    const SessionReport report = session.undo();
    ASSERT_EQ(report.lines.size(), 3u);
    EXPECT_EQ(report.lines[0].text, "Undo left b.xmp in the filtered-images folder: " + (in / "b.xmp").string() +
                                        " is taken by another file; nothing was replaced.");
    EXPECT_TRUE(report.lines[0].is_failure());
    EXPECT_EQ(report.lines[1].text, back("a.jpg"));
    EXPECT_EQ(report.lines[2].text, "Undo done! Moved back 1 image");
    // The whole shot stays together in the filtered folder; nothing was replaced.
    EXPECT_EQ(test::read_text(in / "b.xmp"), "a new sidecar");
    EXPECT_EQ(test::read_text(out / "b.xmp"), "b.xmp");
    EXPECT_EQ(test::read_text(out / "b.jpg"), "b.jpg");
    EXPECT_FALSE(fs::exists(in / "b.jpg"));
    // Both records are back; b.jpg still marked moved, and undo stays possible for it.
    ASSERT_EQ(session.size(), 2u);
    EXPECT_TRUE(session.marks(*session.find(in / "b.jpg")).moved());
    EXPECT_FALSE(session.marks(*session.find(in / "a.jpg")).moved());
    EXPECT_TRUE(session.can_undo());

    fs::remove(in / "b.xmp");
    EXPECT_EQ(texts(session.undo()).back(), "Undo done! Moved back 1 image");
    EXPECT_EQ(test::read_text(in / "b.jpg"), "b.jpg");
    EXPECT_EQ(test::read_text(in / "b.xmp"), "b.xmp");
    EXPECT_FALSE(session.marks(*session.find(in / "b.jpg")).moved());
    EXPECT_FALSE(session.can_undo());
}

TEST_F(Session, UndoAfterAStoppedFilterUnmarksWithoutDoubles) {
    add("a.jpg", 3.0);
    add("b.jpg", 2.0);
    add("clash.jpg", 1.0);
    test::write_text(out / "clash.jpg", "already here");
    ASSERT_TRUE(filter(600).stopped);
    ASSERT_TRUE(session.can_undo());

    EXPECT_EQ(texts(session.undo()), (std::vector<std::string>{back("b.jpg"), back("a.jpg"), "Undo done! Moved back 2 images"}));
    ASSERT_EQ(session.size(), 3u);
    for (std::size_t i = 0; i < session.size(); ++i) EXPECT_FALSE(session.marks(i).moved());
    EXPECT_EQ(test::read_text(out / "clash.jpg"), "already here");
}

// Filters stack up as steps: each Undo takes one back, newest first, across a Load; a filter that
// moves nothing is no step.
TEST_F(Session, FiltersStackAndEachUndoTakesOneStepBack) {
    add("a.jpg", 3.0);
    filter(600);
    ASSERT_TRUE(session.can_undo());
    filter(600);  // nothing left: nothing moves, and no step is added
    EXPECT_TRUE(session.can_undo());
    session.clear();
    session.new_run("laplacian", in.path());  // a new Load
    EXPECT_TRUE(session.can_undo());

    add("b.jpg", 3.0);
    filter(600);
    ASSERT_TRUE(session.can_undo());
    EXPECT_TRUE(fs::exists(out / "a.jpg"));
    EXPECT_EQ(texts(session.undo()), (std::vector<std::string>{back("b.jpg"), "Undo done! Moved back 1 image"}));
    EXPECT_TRUE(fs::exists(out / "a.jpg"));  // the older step is still there
    ASSERT_TRUE(session.can_undo());
    EXPECT_EQ(texts(session.undo()), (std::vector<std::string>{back("a.jpg"), "Undo done! Moved back 1 image"}));
    EXPECT_FALSE(session.can_undo());
    EXPECT_EQ(texts(session.undo()), (std::vector<std::string>{"Undo done! Moved back 0 images"}));
    EXPECT_EQ(test::read_text(in / "a.jpg"), "a.jpg");
    EXPECT_EQ(test::read_text(in / "b.jpg"), "b.jpg");
}

TEST_F(Session, RestoreSetsMarksAndAddsWhatIsMissing) {
    add("a.jpg", 3.0);
    session.set_threshold(600);
    const ImageRecord other{.image_name = "z.jpg", .image_path = in / "z.jpg", .blurriness = 1.0, .size_bytes = 7};
    const std::size_t first = session.restore({{session.record(0), RecordMarks{.keep = true, .moved_to = {}}}, {other, {}}});
    EXPECT_EQ(first, 1u);
    ASSERT_EQ(session.size(), 2u);
    EXPECT_TRUE(session.marks(0).keep);
    EXPECT_EQ(session.record(1), other);
    EXPECT_EQ(session.count(), (FilterCount{.moving = 1, .kept = 1, .moved = 0, .bytes = 7}));
}

TEST(ImagesText, OneAndMany) {
    EXPECT_EQ(images_text(0), "0 images");
    EXPECT_EQ(images_text(1), "1 image");
    EXPECT_EQ(images_text(12), "12 images");
}

// Keep marks belong to the file: a kept file arrives kept in any later run, until unkept.
TEST_F(Session, KeepMarksLastAcrossRunsAndFilters) {
    add("a.jpg", 3.0);
    add("b.jpg", 2.0);
    session.set_keep(std::vector<std::size_t>{0}, true);
    filter(600);
    EXPECT_TRUE(fs::exists(in / "a.jpg"));  // kept
    EXPECT_TRUE(fs::exists(out / "b.jpg"));

    session.new_run("laplacian", in.path());  // Load the same folder again
    add("a.jpg", 3.0);
    EXPECT_TRUE(session.marks(0).keep);
    EXPECT_EQ(session.count_at(600), (FilterCount{.moving = 0, .kept = 1}));
    filter(600);
    EXPECT_TRUE(fs::exists(in / "a.jpg"));

    // Reached by another spelling of its folder, it is the same file.
    session.new_run("laplacian", in.path());
    session.add({ImageRecord{.image_name = "a.jpg", .image_path = in.path() / "." / "a.jpg", .blurriness = 3.0}});
    EXPECT_TRUE(session.marks(0).keep);
    session.set_keep(std::vector<std::size_t>{0}, false);
    session.new_run("laplacian", in.path());
    add("a.jpg", 3.0);
    EXPECT_FALSE(session.marks(0).keep);
}

// Undo after a Load: the files come back; their records join the table only when it holds the same
// folder's scores of the same algorithm (or nothing). After a Load of another folder, Undo undoes
// that folder's steps: the first folder's filter waits until it is loaded again.
TEST_F(Session, UndoAfterANewRunPutsRecordsOnlyWhereTheyBelong) {
    const struct {
        const char* what;
        std::string algorithm;
        bool same_folder;
        bool records_back;
    } cases[] = {
        {"same folder, same algorithm", "laplacian", true, true},
        {"same folder, another algorithm", "focus", true, false},
        {"another folder", "laplacian", false, false},
    };
    for (const auto& c : cases) {
        FilterSession fresh;
        fresh.new_run("laplacian", in.path());
        test::write_text(in / "a.jpg", "a.jpg");
        test::write_text(in / "sharp.jpg", "sharp.jpg");
        fresh.add({ImageRecord{.image_name = "a.jpg", .image_path = in / "a.jpg", .blurriness = 3.0},
                   ImageRecord{.image_name = "sharp.jpg", .image_path = in / "sharp.jpg", .blurriness = 900.0}});
        fresh.filter(600, out.path(), std::vector<std::size_t>{0, 1});
        ASSERT_TRUE(fs::exists(out / "a.jpg")) << c.what;
        const test::TempDir other("session-other");
        fresh.new_run(c.algorithm, c.same_folder ? in.path() : other.path());
        fresh.add({ImageRecord{.image_name = "sharp.jpg", .image_path = (c.same_folder ? in.path() : other.path()) / "sharp.jpg",
                               .blurriness = c.algorithm == "focus" ? 70.0 : 900.0}});
        fresh.undo();
        if (!c.same_folder) {
            EXPECT_TRUE(fs::exists(out / "a.jpg")) << c.what;  // not this folder's step
            fresh.set_folder(in.path());
            fresh.undo();
        }
        EXPECT_EQ(test::read_text(in / "a.jpg"), "a.jpg") << c.what;
        EXPECT_EQ(fresh.find(in / "a.jpg").has_value(), c.records_back) << c.what;
        EXPECT_EQ(fresh.size(), c.records_back ? 2u : 1u) << c.what;
    }
    // A session with no records takes them back, with the algorithm that scored them.
    FilterSession fresh;
    fresh.new_run("focus", in.path());
    test::write_text(in / "b.jpg", "b.jpg");
    fresh.add({ImageRecord{.image_name = "b.jpg", .image_path = in / "b.jpg", .blurriness = 3.0}});
    fresh.filter(59, out.path(), std::vector<std::size_t>{0});
    fresh.new_run("laplacian", in.path());
    fresh.undo();
    EXPECT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh.algorithm(), "focus");
}

// With a journal file the last filter outlives the session (the program's restart).
TEST_F(Session, ARestartedSessionUndoesTheLastFilter) {
    const test::TempDir data("session-data");
    const fs::path journal = data / "filter-journal";
    {
        FilterSession first(journal);
        first.new_run("focus", in.path());
        test::write_text(in / "a.jpg", "a.jpg");
        test::write_text(in / "a.CR2", "raw");
        first.add({ImageRecord{.image_name = "a.jpg", .image_path = in / "a.jpg", .blurriness = 3.0,
                               .companions = {in / "a.CR2"}}});
        const SessionReport report = first.filter(59, out.path(), std::vector<std::size_t>{0});
        EXPECT_FALSE(report.any_failure());
        ASSERT_TRUE(fs::exists(out / "a.CR2"));
    }
    FilterSession restarted(journal);
    ASSERT_TRUE(restarted.can_undo());
    restarted.undo();
    EXPECT_EQ(test::read_text(in / "a.jpg"), "a.jpg");
    EXPECT_EQ(test::read_text(in / "a.CR2"), "raw");
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_EQ(restarted.record(0).companions, std::vector<fs::path>{in / "a.CR2"});
    EXPECT_EQ(restarted.algorithm(), "focus");
    EXPECT_FALSE(FilterSession(journal).can_undo());
}

}  // namespace
}  // namespace sharpsift
