// Tests of the history of decisions through the filter session: each decision checked on the disk
// when it acts, every filter and mark a step undone one at a time, only files that are still the
// ones moved or written put back, keeps that last, and the sidecar cases a mark must refuse.
#include "support/fixtures.hpp"
#include "support/sidecar_fixtures.hpp"
#include "engine/files/decision_history.hpp"
#include "engine/files/filter_session.hpp"
#include "engine/files/xmp_sidecar.hpp"
#include "engine/platform/platform.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace sharpsift {
namespace {

namespace fs = std::filesystem;

// A packet holding these attributes on its description (e.g. `xmp:Rating="5"`).
std::string packet(const std::string& attributes) {
    return R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
           R"(<rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" )"
           R"(xmlns:digiKam="http://www.digikam.org/ns/1.0/" )" +
           attributes + R"(/></rdf:RDF></x:xmpmeta>)";
}

SidecarDecision decision_in(const fs::path& sidecar) { return read_sidecar_decision(test::read_text(sidecar)); }

std::vector<std::string> texts(const SessionReport& report) {
    std::vector<std::string> lines;
    for (const auto& line : report.lines) lines.push_back(line.text);
    return lines;
}

bool has_line_starting(const SessionReport& report, const std::string& start) {
    return std::any_of(report.lines.begin(), report.lines.end(),
                       [&](const SessionReport::Line& line) { return line.text.starts_with(start); });
}

// Every file below `folder` (relative name to bytes), for "exactly as before".
std::map<std::string, std::string> tree(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        files[name] = entry.is_directory() ? std::string("<folder>") : test::read_text(entry.path());
    }
    return files;
}

std::int64_t mtime_of(const fs::path& file) { return platform::file_stamp(file)->mtime_ns; }

class Decisions : public ::testing::Test {
protected:
    // A record as a Load gives it: the image and the companions listed then (each file holding
    // its own name), its sidecar verdict read then.
    ImageRecord record(const fs::path& folder, const std::string& name, double score,
                       const std::vector<std::string>& companions = {}) {
        ImageRecord made{.image_name = name, .image_path = folder / name, .blurriness = score};
        if (!fs::exists(folder / name)) test::write_text(folder / name, name);
        for (const std::string& companion : companions) {
            if (!fs::exists(folder / companion)) test::write_text(folder / companion, companion);
            made.companions.push_back(folder / companion);
        }
        made.sidecar = read_shot_verdict(made);
        return made;
    }
    std::vector<std::size_t> all(const FilterSession& session) const {
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < session.size(); ++i) order.push_back(i);
        return order;
    }

    test::TempDir in{"decisions-in"};
    test::TempDir out{"decisions-out"};
    test::TempDir data{"decisions-data"};
    fs::path history_file = data / "history.sqlite";
};

// 1. A keep given after the Load (darktable gives 5 stars an hour later) wins at the moment of
// acting: the mark doesn't write over it, the filter doesn't move the image or leave its sidecar.
TEST_F(Decisions, AKeepGivenAfterTheLoadWinsWhenTheMarkOrFilterActs) {
    for (const bool filtering : {false, true}) {
        const test::TempDir folder("decisions-late-keep");
        const test::TempDir target("decisions-late-keep-out");
        FilterSession session;
        session.new_run("laplacian", folder.path());
        session.add({record(folder.path(), "IMG_0001.jpg", 3.0)});
        ASSERT_EQ(session.record(0).sidecar, SidecarVerdict::none);
        const std::string kept = packet(R"(xmp:Rating="5")");
        test::write_text(folder / "IMG_0001.jpg.xmp", kept);  // after the Load

        const SessionReport report = filtering ? session.filter(600, target.path(), all(session))
                                               : session.mark(600, SidecarNames::name_and_extension, all(session));
        EXPECT_EQ(test::read_text(folder / "IMG_0001.jpg.xmp"), kept) << filtering;
        EXPECT_EQ(test::read_text(folder / "IMG_0001.jpg"), "IMG_0001.jpg") << filtering;
        EXPECT_TRUE(fs::is_empty(target.path())) << filtering;
        EXPECT_TRUE(has_line_starting(report, "Left IMG_0001.jpg ")) << filtering;
        EXPECT_FALSE(report.any_failure()) << filtering;
        if (!filtering) {
            // The record is kept from then on, as if the keep had been there at the Load: a
            // filter would leave it, so the count no longer offers it.
            EXPECT_TRUE(session.marks(0).keep);
            session.set_threshold(600);
            EXPECT_EQ(session.count().moving, 0u);
            EXPECT_EQ(session.count().kept, 1u);
        }
    }
}

// 2. Records of a list of files come without companions: the RAW partner's sidecar and a sidecar
// spelt in another case are found when the mark acts, as for a folder; no second sidecar is made.
TEST_F(Decisions, AListedFileFindsItsPartnerAndSidecarsOfAnyCase) {
    const std::string starred = packet(R"(xmp:Rating="5")");
    test::write_text(in / "IMG_1.JPG", "jpeg 1");
    test::write_text(in / "IMG_1.CR2", "raw 1");
    test::write_text(in / "IMG_1.CR2.xmp", starred);
    test::write_text(in / "IMG_2.JPG", "jpeg 2");
    test::write_text(in / "IMG_2.JPG.XMP", starred);
    test::write_text(in / "IMG_3.JPG", "jpeg 3");  // no sidecar: gets a new one
    const auto before = tree(in.path());

    FilterSession session;
    for (const char* name : {"IMG_1.JPG", "IMG_2.JPG", "IMG_3.JPG"}) {
        // As --files-from gives them: the path as listed, no companions.
        session.add({ImageRecord{.image_name = (in / name).string(), .image_path = in / name, .blurriness = 1.0}});
    }
    const SessionReport report = session.mark(600, SidecarNames::name_and_extension, all(session));
    EXPECT_FALSE(report.any_failure());
    auto after = tree(in.path());
    ASSERT_TRUE(after.count("IMG_3.JPG.xmp"));
    EXPECT_EQ(decision_in(in / "IMG_3.JPG.xmp").verdict(), SidecarVerdict::rejected);
    after.erase("IMG_3.JPG.xmp");
    EXPECT_EQ(after, before);  // the starred shots exactly as they were, no new sidecar beside them
}

// 3. Undo after a restart puts back only the file the filter moved: a file that took its name in
// the filtered-images folder since (another folder's photo) is named and left alone.
TEST_F(Decisions, UndoMovesBackOnlyTheFileItMoved) {
    const test::TempDir trip("decisions-trip");
    const test::TempDir party("decisions-party");
    test::write_text(trip / "IMG_0000.jpg", "the trip photo");
    test::write_text(party / "IMG_0000.jpg", "the party photo");
    {
        FilterSession session(history_file);
        session.new_run("laplacian", trip.path());
        session.add({record(trip.path(), "IMG_0000.jpg", 1.0)});
        session.filter(600, out.path(), all(session));
    }
    fs::remove(out / "IMG_0000.jpg");  // deleted in the filtered-images folder
    {
        FilterSession session(history_file);
        session.new_run("laplacian", party.path());
        session.add({record(party.path(), "IMG_0000.jpg", 1.0)});
        session.filter(600, out.path(), all(session));
        ASSERT_EQ(test::read_text(out / "IMG_0000.jpg"), "the party photo");
    }
    FilterSession restarted(history_file);
    restarted.set_folder(trip.path());
    ASSERT_TRUE(restarted.can_undo());
    const SessionReport report = restarted.undo();
    EXPECT_EQ(texts(report), (std::vector<std::string>{
                                 "Undo left IMG_0000.jpg in the filtered-images folder: " + (out / "IMG_0000.jpg").string() +
                                     " is no longer the file the filter moved; nothing was moved.",
                                 "Undo done! Moved back 0 images"}));
    EXPECT_TRUE(report.stopped);
    EXPECT_FALSE(fs::exists(trip / "IMG_0000.jpg"));
    EXPECT_EQ(test::read_text(out / "IMG_0000.jpg"), "the party photo");
    EXPECT_FALSE(restarted.can_undo());  // that step is settled

    // The party's own step still brings its photo home.
    restarted.set_folder(party.path());
    EXPECT_EQ(restarted.undo().moved, 1u);
    EXPECT_EQ(test::read_text(party / "IMG_0000.jpg"), "the party photo");
}

// 4. Two windows (or a window and the command line) share the history without taking each other's
// steps; a mark doesn't end a filter's undo; a filter resumed after a clash is undone whole.
TEST_F(Decisions, StepsOfTwoSessionsStayApartAndAResumedFilterIsUndoneWhole) {
    const test::TempDir a_in("decisions-a"), b_in("decisions-b"), a_out("decisions-a-out"), b_out("decisions-b-out");
    FilterSession a(history_file), b(history_file);
    a.new_run("laplacian", a_in.path());
    b.new_run("laplacian", b_in.path());
    a.add({record(a_in.path(), "a.jpg", 1.0)});
    b.add({record(b_in.path(), "b.jpg", 1.0), record(b_in.path(), "sharp.jpg", 900.0)});
    a.filter(600, a_out.path(), all(a));
    b.mark(600, SidecarNames::name_and_extension, all(b));  // b's mark first, then its filter
    b.filter(600, b_out.path(), all(b));
    ASSERT_TRUE(fs::exists(b_out / "b.jpg.xmp"));  // the mark's sidecar moved with its image

    a.undo();
    EXPECT_EQ(test::read_text(a_in / "a.jpg"), "a.jpg");
    EXPECT_TRUE(fs::exists(b_out / "b.jpg"));  // B's filter is B's
    ASSERT_TRUE(b.can_undo());
    EXPECT_FALSE(b.can_undo_mark());  // its newest step is the filter
    b.undo();
    EXPECT_EQ(test::read_text(b_in / "b.jpg"), "b.jpg");
    ASSERT_TRUE(b.can_undo_mark());  // then the mark before it
    b.undo();
    EXPECT_FALSE(fs::exists(b_in / "b.jpg.xmp"));
    EXPECT_FALSE(b.can_undo());

    // A filter stopped by a clash, then resumed once the clash is gone: one step, undone whole.
    FilterSession c(history_file);
    c.new_run("laplacian", in.path());
    c.add({record(in.path(), "1.jpg", 1.0), record(in.path(), "2.jpg", 2.0), record(in.path(), "3.jpg", 3.0)});
    test::write_text(out / "2.jpg", "in the way");
    ASSERT_TRUE(c.filter(600, out.path(), all(c)).stopped);
    fs::remove(out / "2.jpg");
    EXPECT_EQ(c.filter(600, out.path(), all(c)).moved, 2u);
    const SessionReport undone = c.undo();
    EXPECT_EQ(undone.moved, 3u);
    for (const char* name : {"1.jpg", "2.jpg", "3.jpg"}) EXPECT_EQ(test::read_text(in / name), name);
    EXPECT_FALSE(c.can_undo());
}

// 5. A kill between the files of one shot (the JPEG moved, its RAW not yet, the move not recorded
// as done): the intent was written first, so an undo after the restart brings the shot together.
TEST_F(Decisions, AShotCutInTwoByAKillIsBroughtTogetherByTheUndo) {
    test::write_text(in / "IMG_1.jpg", "jpeg");
    test::write_text(in / "IMG_1.CR2", "raw");
    {
        DecisionHistory history(history_file);
        const std::int64_t step = history.begin_step(StepKind::filter, in.path(), "laplacian");
        std::vector<HistoryEntry> entries{
            {.shot = 1, .role = HistoryEntry::Role::image, .name = "IMG_1.jpg", .source = in / "IMG_1.jpg",
             .target = out / "IMG_1.jpg", .identity = platform::file_identity(in / "IMG_1.jpg"), .score = 1.0},
            {.shot = 1, .role = HistoryEntry::Role::companion, .name = "IMG_1.CR2", .source = in / "IMG_1.CR2",
             .target = out / "IMG_1.CR2", .identity = platform::file_identity(in / "IMG_1.CR2")}};
        history.plan(step, entries);
        platform::move_file(in / "IMG_1.jpg", out / "IMG_1.jpg");  // then the process is killed
    }
    FilterSession restarted(history_file);
    restarted.set_folder(in.path());
    const auto step = restarted.newest_step();
    ASSERT_TRUE(step);
    EXPECT_EQ(step->state, StepState::acting);
    const SessionReport report = restarted.undo();
    EXPECT_FALSE(report.stopped);
    EXPECT_EQ(test::read_text(in / "IMG_1.jpg"), "jpeg");
    EXPECT_EQ(test::read_text(in / "IMG_1.CR2"), "raw");
    EXPECT_TRUE(fs::is_empty(out.path()));
    EXPECT_FALSE(restarted.can_undo());
}

// 6. A sidecar made after the Load (by a mark) moves with its image, and comes back with it.
TEST_F(Decisions, ASidecarMadeAfterTheLoadMovesWithItsImage) {
    FilterSession session;
    session.new_run("laplacian", in.path());
    session.add({record(in.path(), "a.jpg", 1.0, {"a.CR2"})});
    session.mark(600, SidecarNames::name_and_extension, all(session));
    ASSERT_TRUE(fs::exists(in / "a.jpg.xmp"));
    ASSERT_TRUE(fs::exists(in / "a.CR2.xmp"));
    const auto marked = tree(in.path());
    session.filter(600, out.path(), all(session));
    EXPECT_TRUE(fs::is_empty(in.path()));  // nothing left behind
    EXPECT_EQ(decision_in(out / "a.jpg.xmp").verdict(), SidecarVerdict::rejected);
    session.undo();
    EXPECT_EQ(tree(in.path()), marked);
    session.undo();
    EXPECT_EQ(tree(in.path()), (std::map<std::string, std::string>{{"a.jpg", "a.jpg"}, {"a.CR2", "a.CR2"}}));
}

// 7. A second mark keeps the first one's undo; each undo gives back the sidecars' bytes and their
// modification times, across a Load.
TEST_F(Decisions, MarksStackAndUndoGivesBackBytesAndTimes) {
    const std::string neutral = packet(R"(xmp:Rating="0")");
    test::write_text(in / "a.jpg.xmp", neutral);
    test::write_text(in / "b.jpg.xmp", neutral);
    const std::int64_t old_time = 1'600'000'000'000'000'000;  // September 2020
    for (const char* name : {"a.jpg.xmp", "b.jpg.xmp"}) platform::set_modification_time(in / name, old_time);
    FilterSession session;
    session.new_run("laplacian", in.path());
    session.add({record(in.path(), "a.jpg", 100.0), record(in.path(), "b.jpg", 500.0)});
    session.mark(200, SidecarNames::name_and_extension, all(session));  // a
    session.mark(600, SidecarNames::name_and_extension, all(session));  // b (a is marked already)
    EXPECT_EQ(decision_in(in / "a.jpg.xmp").verdict(), SidecarVerdict::rejected);
    EXPECT_EQ(decision_in(in / "b.jpg.xmp").verdict(), SidecarVerdict::rejected);

    session.new_run("laplacian", in.path());  // a Load doesn't end the undo
    ASSERT_TRUE(session.can_undo_mark());
    EXPECT_EQ(texts(session.undo()),
              (std::vector<std::string>{"Put back b.jpg.xmp as it was", "Undo done! Put back 1 sidecars and removed 0"}));
    EXPECT_EQ(test::read_text(in / "b.jpg.xmp"), neutral);
    EXPECT_EQ(mtime_of(in / "b.jpg.xmp"), old_time);
    EXPECT_EQ(decision_in(in / "a.jpg.xmp").verdict(), SidecarVerdict::rejected);
    ASSERT_TRUE(session.can_undo_mark());
    EXPECT_EQ(texts(session.undo()),
              (std::vector<std::string>{"Put back a.jpg.xmp as it was", "Undo done! Put back 1 sidecars and removed 0"}));
    EXPECT_EQ(test::read_text(in / "a.jpg.xmp"), neutral);
    EXPECT_EQ(mtime_of(in / "a.jpg.xmp"), old_time);
    EXPECT_FALSE(session.can_undo());
}

// 8. Keeps and unkeeps last across a restart; unkeeping a frame whose keep this program wrote
// takes the keep out of its sidecar at the next mark, and that mark is undone like any other.
TEST_F(Decisions, KeepsLastAndAnUnkeepIsWrittenByTheNextMark) {
    {
        FilterSession session(history_file);
        session.new_run("laplacian", in.path());
        session.add({record(in.path(), "a.jpg", 900.0), record(in.path(), "b.jpg", 900.0)});
        session.set_keep(std::vector<std::size_t>{0, 1}, true);
        session.mark(600, SidecarNames::name_and_extension, std::vector<std::size_t>{0});  // only a is marked
        ASSERT_EQ(decision_in(in / "a.jpg.xmp").pick_label, 3);
        ASSERT_FALSE(fs::exists(in / "b.jpg.xmp"));
    }
    const std::string kept_bytes = test::read_text(in / "a.jpg.xmp");
    {
        FilterSession session(history_file);  // a restart
        session.new_run("laplacian", in.path());
        session.add({record(in.path(), "a.jpg", 900.0), record(in.path(), "b.jpg", 900.0)});
        EXPECT_TRUE(session.marks(0).keep);
        EXPECT_TRUE(session.marks(1).keep);  // kept without a mark: remembered all the same
        session.set_keep(std::vector<std::size_t>{0}, false);
        const SessionReport report = session.mark(600, SidecarNames::name_and_extension, std::vector<std::size_t>{0});
        EXPECT_FALSE(report.any_failure());
        const SidecarDecision now = decision_in(in / "a.jpg.xmp");
        EXPECT_FALSE(now.pick_label.has_value());
        EXPECT_EQ(now.verdict(), SidecarVerdict::none);
        EXPECT_EQ(session.record(0).sidecar, SidecarVerdict::none);  // the Sidecar column follows
    }
    {
        FilterSession session(history_file);
        session.new_run("laplacian", in.path());
        session.add({record(in.path(), "a.jpg", 900.0)});
        EXPECT_FALSE(session.marks(0).keep);  // the unkeep lasted too
        ASSERT_TRUE(session.can_undo_mark());
        session.undo();
        EXPECT_EQ(test::read_text(in / "a.jpg.xmp"), kept_bytes);
    }
    // A photographer's own stars are never taken back by an unkeep.
    test::write_text(in / "c.jpg.xmp", packet(R"(xmp:Rating="4" digiKam:PickLabel="3")"));
    FilterSession session(history_file);
    session.new_run("laplacian", in.path());
    session.add({record(in.path(), "c.jpg", 1.0)});
    ASSERT_TRUE(session.marks(0).keep);
    session.set_keep(std::vector<std::size_t>{0}, false);
    const std::string before = test::read_text(in / "c.jpg.xmp");
    session.mark(600, SidecarNames::name_and_extension, all(session));
    EXPECT_EQ(test::read_text(in / "c.jpg.xmp"), before);
}

// 9. The smaller cases: a linked sidecar is written through (the link stays), a read-only or an
// oversized one is refused with one line, one file under two spellings is one file, and an undo
// removes the folders the filter made.
TEST_F(Decisions, LinkedReadOnlyAndOversizedSidecars) {
    const test::TempDir elsewhere("decisions-elsewhere");
    const std::string neutral = packet(R"(xmp:Rating="0")");
    test::write_text(elsewhere / "shared.xmp", neutral);
    fs::create_symlink(elsewhere / "shared.xmp", in / "link.jpg.xmp");
    test::write_text(in / "locked.jpg.xmp", neutral);
    fs::permissions(in / "locked.jpg.xmp", fs::perms::owner_read | fs::perms::group_read);
    std::string huge = neutral;
    huge.insert(huge.size() - 20, std::string(MAX_SIDECAR_BYTES, ' '));
    test::write_text(in / "huge.jpg.xmp", huge);

    FilterSession session;
    session.new_run("laplacian", in.path());
    session.add({record(in.path(), "link.jpg", 1.0), record(in.path(), "locked.jpg", 1.0),
                 record(in.path(), "huge.jpg", 1.0)});
    const SessionReport report = session.mark(600, SidecarNames::name_and_extension, all(session));
    EXPECT_TRUE(fs::is_symlink(in / "link.jpg.xmp"));
    EXPECT_EQ(decision_in(elsewhere / "shared.xmp").verdict(), SidecarVerdict::rejected);
    EXPECT_EQ(test::read_text(in / "locked.jpg.xmp"), neutral);
    EXPECT_EQ(test::read_text(in / "huge.jpg.xmp").size(), huge.size());
    EXPECT_TRUE(has_line_starting(report, "Not marked: locked.jpg.xmp is read-only"));
    EXPECT_TRUE(has_line_starting(report, "Not marked: huge.jpg.xmp can't be read ("));
    session.undo();
    EXPECT_EQ(test::read_text(elsewhere / "shared.xmp"), neutral);
    EXPECT_TRUE(fs::is_symlink(in / "link.jpg.xmp"));
}

TEST_F(Decisions, OneFileUnderTwoSpellingsIsOneAndUndoRemovesMadeFolders) {
    fs::create_directories(in / "x");
    test::write_text(in / "x" / "A.jpg", "A");
    FilterSession session;
    session.add({ImageRecord{.image_name = "x/A.jpg", .image_path = in / "x" / "A.jpg", .blurriness = 1.0},
                 ImageRecord{.image_name = "x/A.jpg", .image_path = in.path() / "." / "x" / "A.jpg", .blurriness = 1.0}});
    const SessionReport report = session.filter(600, out.path(), all(session));
    EXPECT_FALSE(report.any_failure());
    EXPECT_EQ(report.moved, 1u);
    EXPECT_EQ(test::read_text(out / "x" / "A.jpg"), "A");
    session.undo();
    EXPECT_EQ(test::read_text(in / "x" / "A.jpg"), "A");
    EXPECT_FALSE(fs::exists(out / "x"));  // the folder the filter made is gone again
}

// A linked image is moved as a link on one volume (and comes back as one); across volumes it is
// refused, the link left where it was, no copy of its target made.
TEST_F(Decisions, ALinkedImageMovesAsALinkOrNotAtAll) {
    const test::TempDir elsewhere("decisions-link-target");
    test::write_text(elsewhere / "photo.jpg", "the photo");
    fs::create_symlink(elsewhere / "photo.jpg", in / "a.jpg");
    FilterSession session;
    session.new_run("laplacian", in.path());
    session.add({ImageRecord{.image_name = "a.jpg", .image_path = in / "a.jpg", .blurriness = 1.0}});
    EXPECT_EQ(session.filter(600, out.path(), all(session)).moved, 1u);
    EXPECT_TRUE(fs::is_symlink(out / "a.jpg"));
    session.undo();
    ASSERT_TRUE(fs::is_symlink(in / "a.jpg"));
    EXPECT_EQ(fs::read_symlink(in / "a.jpg"), elsewhere / "photo.jpg");

    std::error_code ec;
    const fs::path shm = "/dev/shm";
    if (!fs::is_directory(shm, ec) || platform::file_identity(shm)->device == platform::file_identity(in.path())->device) {
        GTEST_SKIP() << "no second volume at /dev/shm";
    }
    const test::TempDir other_volume(shm, "decisions-volume");
    FilterSession again;
    again.new_run("laplacian", in.path());
    again.add({ImageRecord{.image_name = "a.jpg", .image_path = in / "a.jpg", .blurriness = 1.0}});
    const SessionReport report = again.filter(600, other_volume.path(), all(again));
    EXPECT_TRUE(report.stopped);
    EXPECT_TRUE(has_line_starting(report, "Filter stopped at a.jpg: "));
    EXPECT_TRUE(fs::is_symlink(in / "a.jpg"));
    EXPECT_TRUE(fs::is_empty(other_volume.path()));
    EXPECT_EQ(test::read_text(elsewhere / "photo.jpg"), "the photo");
}

// A filter recorded by an older version in its journal beside the history is undone all the same.
TEST_F(Decisions, TheLastFilterOfAnOlderVersionsJournalCanBeUndone) {
    test::write_text(in / "a.jpg", "a.jpg");
    test::write_text(in / "a.CR2", "raw");
    {
        FilterJournal journal(data / "filter-journal");
        journal.begin("focus");
        platform::move_file(in / "a.jpg", out / "a.jpg");
        platform::move_file(in / "a.CR2", out / "a.CR2");
        journal.record({ImageRecord{.image_name = "a.jpg", .image_path = in / "a.jpg", .blurriness = 2.0,
                                    .companions = {in / "a.CR2"}},
                        {{"a.jpg", in / "a.jpg", out / "a.jpg"}, {"a.CR2", in / "a.CR2", out / "a.CR2"}}});
        journal.flush();
    }
    FilterSession session(history_file);
    EXPECT_FALSE(fs::exists(data / "filter-journal"));
    EXPECT_TRUE(fs::exists(data / "filter-journal.imported"));
    session.set_folder(in.path());
    ASSERT_TRUE(session.can_undo());
    EXPECT_EQ(session.undo().moved, 1u);
    EXPECT_EQ(test::read_text(in / "a.jpg"), "a.jpg");
    EXPECT_EQ(test::read_text(in / "a.CR2"), "raw");
    ASSERT_EQ(session.size(), 1u);
    EXPECT_EQ(session.algorithm(), "focus");
}

// The history itself: steps of one folder newest first, kept in a file several objects share.
TEST_F(Decisions, TheHistoryListsAFoldersStepsNewestFirst) {
    DecisionHistory first(history_file);
    DecisionHistory second(history_file);
    const std::int64_t one = first.begin_step(StepKind::filter, in.path(), "focus");
    const std::int64_t two = second.begin_step(StepKind::mark, in.path() / "", "");
    second.begin_step(StepKind::mark, out.path(), "");
    first.set_step_state(one, StepState::done);
    const auto steps = second.steps(in.path());
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].id, two);
    EXPECT_EQ(steps[0].kind, StepKind::mark);
    EXPECT_EQ(steps[1].id, one);
    EXPECT_EQ(steps[1].state, StepState::done);
    EXPECT_EQ(steps[1].algorithm, "focus");
    EXPECT_EQ(steps[1].owner, platform::process_id());
    EXPECT_EQ(first.newest_open_step(in.path())->id, two);
}

}  // namespace
}  // namespace sharpsift
