// Tests of marks in sidecar files: which images and sidecars, written safely, undone exactly.
#include "support/fixtures.hpp"
#include "support/sidecar_fixtures.hpp"
#include "engine/files/sidecar_marks.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace sharpsift {
namespace {

namespace fs = std::filesystem;
using State = PlannedSidecar::State;

// Marks shots as kept or rejected in a temporary folder and compares the files' bytes, their XMP
// properties and the log lines with what is expected. A test writes its sidecars, builds records
// with shot(), and passes them with a mark to plan_marks, which notes the state of the sidecars.
// apply_marks then writes them and fills the journal, whose undo() reverses the writes. Planning
// and applying are separate calls, so a test can change a file in between. The later tests cover
// choosing marks, reading a shot's verdict and parsing the naming option, none of which goes
// through a plan.
constexpr const char* RATING = "Xmp.xmp.Rating";
// A reject is expected to give label 1 and rating -1. A keep gives label 3 and leaves a star
// rating that is already there.
constexpr const char* PICK = "Xmp.digiKam.PickLabel";

// The lines as the log pane shows them.
std::vector<std::string> texts(const std::vector<MarkLine>& lines) {
    std::vector<std::string> out;
    // The added line break makes each element look like a finished log line, so a break inside the
    // text itself would show up as a second one.
    for (const MarkLine& line : lines) out.push_back(line.text + "\n");
    return out;
}

// A folder of shots; every file holds text of its own, so that any write to it shows.
class Marks : public ::testing::Test {
protected:
    // Writes the files of one shot and returns its record. The image is written each time, but a
    // companion only if it is missing, so a test that needs real sidecar contents must write them
    // before calling this.
    ImageRecord shot(const std::string& image, const std::vector<std::string>& companions = {},
                     double score = 10.0) {
        ImageRecord record{.image_name = image, .image_path = dir / image, .blurriness = score};
        test::write_text(dir / image, "pixels of " + image);
        for (const std::string& name : companions) {
            record.companions.push_back(dir / name);
            if (!fs::exists(dir / name)) test::write_text(dir / name, "pixels of " + name);
        }
        return record;
    }
    // Every file of the folder and its bytes.
    std::map<std::string, std::string> snapshot() const {
        // Keyed by file name, so two snapshots compare equal whatever order the directory is read
        // in, and an added, missing or altered file makes them differ. Subfolders are not entered.
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            files[entry.path().filename().string()] = test::read_text(entry.path());
        }
        return files;
    }
    // Plans and applies in one go, recording in the fixture's journal so that the test can call
    // undo() afterwards. Tests that inspect the plan, or change files after it is made, call the
    // two steps themselves.
    MarkReport mark(const std::vector<MarkRequest>& requests, SidecarNames names = SidecarNames::name_and_extension) {
        return apply_marks(plan_marks(requests, names), journal);
    }

    test::TempDir dir{"marks"};
    MarkJournal journal;
};

// Marks one sidecar from each catalog program, the first as a keep and the other two as rejects,
// then checks that just the two marked properties differ and that undo restores the exact bytes.
TEST_F(Marks, EachCatalogsSidecarKeepsItsPropertiesAndUndoGivesBackItsBytes) {
    const auto sidecars = test::catalog_sidecars();
    std::vector<MarkRequest> requests;
    std::vector<std::string> sidecar_names;
    for (std::size_t i = 0; i < sidecars.size(); ++i) {
        const std::string image = "IMG_00" + std::to_string(40 + i) + ".CR2";
        // darktable and digiKam name theirs NAME.EXT.xmp, Lightroom NAME.xmp.
        const std::string sidecar = sidecars[i].program == "Lightroom" ? "IMG_00" + std::to_string(40 + i) + ".xmp"
                                                                       : image + ".xmp";
        // Must come before shot(), which would otherwise fill the missing sidecar with placeholder
        // text that is not XMP.
        test::write_text(dir / sidecar, sidecars[i].contents);
        requests.push_back({shot(image, {sidecar}), i == 0 ? SidecarMark::keep : SidecarMark::reject});
        sidecar_names.push_back(sidecar);
    }
    const auto before = snapshot();

    const MarkReport report = mark(requests);
    EXPECT_EQ(report.failures, 0u);
    EXPECT_EQ(report.rejected, 2u);
    EXPECT_EQ(report.kept, 1u);
    for (std::size_t i = 0; i < sidecars.size(); ++i) {
        SCOPED_TRACE(sidecars[i].program);
        auto original = test::xmp_properties(sidecars[i].contents);
        auto now = test::xmp_properties(test::read_text(dir / sidecar_names[i]));
        // Looking up a missing property yields an empty string, so a mark that was not written
        // fails here too.
        EXPECT_EQ(now[PICK].second, i == 0 ? "3" : "1");
        EXPECT_EQ(now[RATING].second, i == 0 ? "2" : "-1");  // darktable's two stars stay with a keep
        // With both marked properties taken out of each side, the remaining maps must be equal in
        // names, types and values. This catches a property that the rewrite dropped, added or
        // changed.
        for (auto* properties : {&original, &now}) {
            properties->erase(RATING);
            properties->erase(PICK);
        }
        EXPECT_EQ(now, original);
    }
    // No sidecar was created beside them, no temporary file left, no image touched.
    auto after = snapshot();
    // Sidecars are skipped because their bytes are meant to change; their contents were compared
    // by property above.
    for (const auto& [name, bytes] : before) {
        if (!name.ends_with(".xmp")) {
            EXPECT_EQ(after[name], bytes) << name;
        }
    }
    // An equal count rules out extra files, which the loop over the old names would not notice.
    EXPECT_EQ(after.size(), before.size());

    const std::vector<std::string> undo_lines = texts(journal.undo());
    EXPECT_EQ(snapshot(), before);  // byte for byte
    EXPECT_EQ(undo_lines.back(), "Undo done! Put back 3 sidecars and removed 0\n");
    EXPECT_TRUE(journal.empty());
}

// The first shot has a sidecar to update and the second has none, so one is created, yet both log
// lines are worded alike. The summary comes last and counts images by mark.
TEST_F(Marks, LogLinesNameTheFileTheMarkAndTheSidecar) {
    test::write_text(dir / "IMG_0042.CR2.xmp", test::darktable_sidecar());
    const MarkReport report = mark({{shot("IMG_0042.CR2", {"IMG_0042.CR2.xmp"}), SidecarMark::reject},
                                    {shot("IMG_0043.jpg"), SidecarMark::keep}});
    EXPECT_EQ(texts(report.lines), (std::vector<std::string>{"Marked IMG_0042.CR2 rejected in IMG_0042.CR2.xmp\n",
                                                      "Marked IMG_0043.jpg kept in IMG_0043.jpg.xmp\n",
                                                      "Done! Marked 1 image rejected and 1 kept\n"}));
}

// A name holding a line break or a backslash is written escaped, so every line stays one line.
TEST_F(Marks, NamesWithLineBreaksStayOnOneLine) {
    // The name holds a real line break, while the expected text holds a backslash followed by the
    // letter n.
    const MarkReport report = mark({{shot("two\nlines.jpg"), SidecarMark::reject}});
    EXPECT_EQ(texts(report.lines), (std::vector<std::string>{"Marked two\\nlines.jpg rejected in two\\nlines.jpg.xmp\n",
                                                      "Done! Marked 1 image rejected and 0 kept\n"}));
    // The undo lines escape names in the same way. The sidecar did not exist before the mark, so
    // it is removed and counted as such, not as put back.
    EXPECT_EQ(texts(journal.undo()), (std::vector<std::string>{"Removed two\\nlines.jpg.xmp, which the mark created\n",
                                                        "Undo done! Put back 0 sidecars and removed 1\n"}));
}

TEST_F(Marks, NewSidecarsAreNamedAsTheSettingSaysAndUndoRemovesThem) {
    struct Case {
        SidecarNames names;
        std::vector<std::string> created;  // for the shot IMG_1.JPG with its RAW IMG_1.CR2
    };
    // With the extension in the name, the JPEG and its RAW each get a sidecar. With the stem
    // alone, both files lead to IMG_1.xmp, so a single one is created.
    for (const Case& c : {Case{SidecarNames::name_and_extension, {"IMG_1.CR2.xmp", "IMG_1.JPG.xmp"}},
                          Case{SidecarNames::name_only, {"IMG_1.xmp"}}}) {
        const ImageRecord record = shot("IMG_1.JPG", {"IMG_1.CR2"});
        const auto before = snapshot();
        const MarkReport report = mark({{record, SidecarMark::reject}}, c.names);
        // Snapshots are sorted by name, so the expected lists must be too: IMG_1.CR2.xmp comes
        // before IMG_1.JPG.xmp.
        std::vector<std::string> created;
        for (const auto& [name, bytes] : snapshot()) {
            if (!before.count(name)) created.push_back(name);
        }
        EXPECT_EQ(created, c.created);
        for (const std::string& name : created) {
            // Compares the whole map, so a new sidecar must hold these two properties and no
            // others.
            EXPECT_EQ(test::xmp_properties(test::read_text(dir / name)),
                      (test::XmpProperties{{RATING, {"XmpText", "-1"}}, {PICK, {"XmpText", "1"}}}));
        }
        EXPECT_EQ(report.rejected, 1u);  // one shot
        // Also clears the folder for the next round, which reuses the same file names and the same
        // journal.
        journal.undo();
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(Marks, BothExistingSidecarsOfAFileAreMarkedAndNoneIsCreated) {
    test::write_text(dir / "DSC_7.NEF.xmp", test::darktable_sidecar());
    test::write_text(dir / "DSC_7.xmp", test::lightroom_sidecar());
    const ImageRecord record = shot("DSC_7.NEF", {"DSC_7.NEF.xmp", "DSC_7.xmp"});
    // The setting is name_only, yet DSC_7.NEF.xmp is planned as well: the setting names new
    // sidecars and does not filter those that exist.
    const MarkPlan plan = plan_marks({{record, SidecarMark::reject}}, SidecarNames::name_only);
    ASSERT_EQ(plan.sidecars.size(), 2u);
    EXPECT_EQ(plan.sidecars[0].sidecar, dir / "DSC_7.NEF.xmp");
    EXPECT_EQ(plan.sidecars[1].sidecar, dir / "DSC_7.xmp");
    apply_marks(plan, journal);
    EXPECT_EQ(test::xmp_properties(test::read_text(dir / "DSC_7.NEF.xmp"))[RATING].second, "-1");
    EXPECT_EQ(test::xmp_properties(test::read_text(dir / "DSC_7.xmp"))[RATING].second, "-1");
    // The image and its two sidecars; a fourth file would be one created needlessly.
    EXPECT_EQ(snapshot().size(), 3u);
}

// Covers both ways a plan can go stale: a.jpg.xmp existed and has new contents, and c.jpg.xmp was
// absent and now exists. Between them, b.jpg.xmp is unchanged and must still be marked.
TEST_F(Marks, ASidecarChangedBetweenReadAndWriteIsNotOverwritten) {
    test::write_text(dir / "a.jpg.xmp", test::digikam_sidecar());
    test::write_text(dir / "b.jpg.xmp", test::darktable_sidecar());
    const MarkPlan plan = plan_marks({{shot("a.jpg", {"a.jpg.xmp"}), SidecarMark::reject},
                                      {shot("b.jpg", {"b.jpg.xmp"}), SidecarMark::reject},
                                      {shot("c.jpg"), SidecarMark::reject}},
                                     SidecarNames::name_and_extension);
    // digiKam writes a.jpg.xmp meanwhile, and darktable creates c.jpg.xmp.
    const std::string digikam_edit = test::digikam_sidecar() + "\n";
    test::write_text(dir / "a.jpg.xmp", digikam_edit);
    test::write_text(dir / "c.jpg.xmp", test::darktable_sidecar());

    const MarkReport report = apply_marks(plan, journal);
    EXPECT_EQ(test::read_text(dir / "a.jpg.xmp"), digikam_edit);
    EXPECT_EQ(test::read_text(dir / "c.jpg.xmp"), test::darktable_sidecar());
    EXPECT_EQ(test::xmp_properties(test::read_text(dir / "b.jpg.xmp"))[RATING].second, "-1");  // the rest go on
    // Lines follow the order of the requests, and the summary gains its last clause because two
    // sidecars were left alone.
    EXPECT_EQ(texts(report.lines),
              (std::vector<std::string>{
                  "Not marked: a.jpg.xmp changed on disk since it was read; it was left as it is\n",
                  "Marked b.jpg rejected in b.jpg.xmp\n",
                  "Not marked: c.jpg.xmp appeared on disk since it was read; it was left as it is\n",
                  "Done! Marked 1 image rejected and 0 kept, 2 sidecars left as they were\n"}));
    // Only b.jpg.xmp was written, so an undo has no reason to touch the two files that other
    // programs changed.
    EXPECT_EQ(journal.written().size(), 1u);
    for (const auto& [name, bytes] : snapshot()) EXPECT_EQ(name.find(".sharpsift-"), std::string::npos) << name;
}

TEST_F(Marks, AMalformedSidecarIsOneLineAndStaysAsItWas) {
    // Cutting the sidecar short leaves its XML unfinished.
    const std::string broken = test::darktable_sidecar().substr(0, 700);
    test::write_text(dir / "x.jpg.xmp", broken);
    const MarkReport report = mark({{shot("x.jpg", {"x.jpg.xmp"}), SidecarMark::reject},
                                    {shot("y.jpg"), SidecarMark::reject}});
    EXPECT_EQ(test::read_text(dir / "x.jpg.xmp"), broken);
    const std::vector<std::string> lines = texts(report.lines);
    ASSERT_EQ(lines.size(), 3u);
    // Only the start and end of the line are pinned; the parser's own explanation stands between
    // them and may vary.
    EXPECT_TRUE(lines[0].starts_with("Not marked: x.jpg.xmp is not valid XMP")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("; it was left as it is\n")) << lines[0];
    // The single break is the one texts() adds, so a parser message of several lines must have
    // been flattened.
    EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\n'), 1);
    EXPECT_TRUE(report.lines[0].failure);
    EXPECT_EQ(lines[1], "Marked y.jpg rejected in y.jpg.xmp\n");
    EXPECT_FALSE(report.lines[1].failure);
    EXPECT_EQ(report.failures, 1u);
}

// The sidecar already holds both values of a reject. It is recognised when planning, keeps its
// bytes and leaves nothing to undo, but the image still counts as rejected in the report.
TEST_F(Marks, AlreadyMarkedSidecarsAreNotWritten) {
    const std::string marked = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmlns:digiKam="http://www.digikam.org/ns/1.0/" xmp:Rating="-1" digiKam:PickLabel="1"/></rdf:RDF></x:xmpmeta>)";
    test::write_text(dir / "z.png.xmp", marked);
    const MarkPlan plan = plan_marks({{shot("z.png", {"z.png.xmp"}), SidecarMark::reject}}, SidecarNames::name_and_extension);
    ASSERT_EQ(plan.sidecars.size(), 1u);
    EXPECT_EQ(plan.sidecars[0].state, State::already_marked);
    const MarkReport report = apply_marks(plan, journal);
    EXPECT_EQ(test::read_text(dir / "z.png.xmp"), marked);
    EXPECT_EQ(report.rejected, 1u);
    EXPECT_TRUE(journal.empty());
}

// Undo acts on a sidecar only while it is as the mark left it. Here one was edited, one replaced
// and one deleted, and each is reported and left alone.
TEST_F(Marks, UndoLeavesASidecarThatChangedSinceTheMark) {
    test::write_text(dir / "p.jpg.xmp", test::lightroom_sidecar());
    mark({{shot("p.jpg", {"p.jpg.xmp"}), SidecarMark::reject}, {shot("q.jpg"), SidecarMark::reject},
          {shot("r.jpg"), SidecarMark::reject}});
    const std::string edited = test::read_text(dir / "p.jpg.xmp") + " ";
    test::write_text(dir / "p.jpg.xmp", edited);    // the user edited it in a catalog
    test::write_text(dir / "q.jpg.xmp", "theirs");  // another program replaced the created one
    fs::remove(dir / "r.jpg.xmp");

    const std::vector<std::string> lines = texts(journal.undo());
    EXPECT_EQ(test::read_text(dir / "p.jpg.xmp"), edited);
    EXPECT_EQ(test::read_text(dir / "q.jpg.xmp"), "theirs");
    // Undo works backwards: r.jpg was marked last and is reported first.
    EXPECT_EQ(lines, (std::vector<std::string>{"Undo left r.jpg.xmp as it is: it is no longer there\n",
                                               "Undo left q.jpg.xmp as it is: it changed since the mark wrote it\n",
                                               "Undo left p.jpg.xmp as it is: it changed since the mark wrote it\n",
                                               "Undo done! Put back 0 sidecars and removed 0\n"}));
    // The entries are dropped even though none could be undone, so a second undo would not try
    // them again.
    EXPECT_TRUE(journal.empty());
}

TEST_F(Marks, AReplacedSidecarKeepsItsPermissions) {
    test::write_text(dir / "m.jpg.xmp", test::digikam_sidecar());
    // Others may not read the file, unlike with the usual default permissions, so a replacement
    // created without copying the permissions would be noticed.
    fs::permissions(dir / "m.jpg.xmp", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    mark({{shot("m.jpg", {"m.jpg.xmp"}), SidecarMark::reject}});
    EXPECT_EQ(fs::status(dir / "m.jpg.xmp").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Works on records alone, with no files on disk. A kept verdict in the sidecar or a moved image
// gets no mark; otherwise an image kept by the user gets a keep whatever its score, and the rest
// are rejected if they score below 600.
TEST(ChooseMarks, TheEngineDecidesWhoGetsWhichMark) {
    auto record = [](const std::string& name, double score, SidecarVerdict verdict = SidecarVerdict::none) {
        ImageRecord r{.image_name = name, .image_path = name, .blurriness = score};
        r.sidecar = verdict;
        return r;
    };
    const std::vector<MarkCandidate> candidates{
        {record("blurry.jpg", 10)},
        {record("sharp.jpg", 900)},
        {record("at_threshold.jpg", 600)},                              // not below it
        {record("starred.jpg", 10, SidecarVerdict::kept)},              // the photographer's choice stands
        {record("rejected_before.jpg", 10, SidecarVerdict::rejected)},  // marked again (a no-op if it carries it)
        {record("kept_blurry.jpg", 10), true},
        {record("kept_sharp.jpg", 900), true},
        {record("starred_and_kept.jpg", 10, SidecarVerdict::kept), true},
        {record("moved.jpg", 10), false, true},
    };
    std::vector<std::pair<std::string, SidecarMark>> chosen;
    // Reduced to name and mark for comparison. The requests come in the order of the candidates,
    // with the unmarked ones left out.
    for (const MarkRequest& request : choose_marks(candidates, 600)) chosen.emplace_back(request.record.image_name, request.mark);
    EXPECT_EQ(chosen, (std::vector<std::pair<std::string, SidecarMark>>{{"blurry.jpg", SidecarMark::reject},
                                                                      {"rejected_before.jpg", SidecarMark::reject},
                                                                      {"kept_blurry.jpg", SidecarMark::keep},
                                                                      {"kept_sharp.jpg", SidecarMark::keep}}));
}

TEST_F(Marks, AShotsVerdictComesFromAllItsSidecars) {
    // This sidecar has a rating but no label, and the next a label but no rating, so each property
    // must be enough for a verdict on its own.
    const std::string starred = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="3"/></rdf:RDF></x:xmpmeta>)";
    const std::string rejected = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about="" xmlns:digiKam="http://www.digikam.org/ns/1.0/" digiKam:PickLabel="1"/></rdf:RDF></x:xmpmeta>)";
    test::write_text(dir / "s1.CR2.xmp", starred);
    test::write_text(dir / "s2.xmp", rejected);
    test::write_text(dir / "s3.jpg.xmp", rejected);
    test::write_text(dir / "s3.CR2.xmp", starred);
    // Unreadable contents must give no verdict, the same as having no sidecar, and must not throw.
    test::write_text(dir / "s4.jpg.xmp", "not xmp at all");
    struct Case {
        ImageRecord record;
        SidecarVerdict verdict;
    };
    const std::vector<Case> cases{
        {shot("s1.jpg", {"s1.CR2", "s1.CR2.xmp"}), SidecarVerdict::kept},  // the RAW's sidecar
        {shot("s2.jpg", {"s2.xmp"}), SidecarVerdict::rejected},
        {shot("s3.jpg", {"s3.CR2", "s3.jpg.xmp", "s3.CR2.xmp"}), SidecarVerdict::kept},  // kept wins
        {shot("s4.jpg", {"s4.jpg.xmp"}), SidecarVerdict::none},
        {shot("s5.jpg"), SidecarVerdict::none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_shot_verdict(c.record), c.verdict) << c.record.image_name;
    }
}

// An unknown word gives no value instead of falling back to one of the two settings, so the caller
// can tell it was not understood.
TEST(SidecarNames, TheCommandLinesWords) {
    EXPECT_EQ(parse_sidecar_names("ext"), SidecarNames::name_and_extension);
    EXPECT_EQ(parse_sidecar_names("stem"), SidecarNames::name_only);
    EXPECT_EQ(parse_sidecar_names("xmp"), std::nullopt);
}

}  // namespace
}  // namespace sharpsift
