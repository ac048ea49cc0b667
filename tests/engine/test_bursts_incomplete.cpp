// Bursts that may still miss frames: while a run's listing is open, a burst with a listed image
// still to come among or next to its frames has no sharpest, and the burst rule takes none of it.
#include "support/fixtures.hpp"
#include "engine/files/bursts.hpp"
#include "engine/files/filter_session.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace sharpsift {
namespace {

namespace fs = std::filesystem;

// A folder's listing: a burst b1..b4 (0.3 s apart, one look; b3 the sharpest), a single shot s1
// taken much later, and z1, a third scene later still. Names sort b1 < b2 < b3 < b4 < s1 < z1.
struct Frame {
    const char* name;
    std::int64_t time_ms;
    std::uint64_t hash;
    double score;
};
const Frame FRAMES[] = {{"b1.jpg", 0, 0xF0F0, 300},      {"b2.jpg", 300, 0xF0F1, 500},
                        {"b3.jpg", 600, 0xF0F0, 900},    {"b4.jpg", 900, 0xF0F3, 200},
                        {"s1.jpg", 60000, 0x0F0F0F0F0F, 50}, {"z1.jpg", 120000, 0xFFFF0000FFFF, 40}};

ImageRecord record_of(const fs::path& folder, const Frame& frame) {
    ImageRecord record{frame.name, folder / frame.name, frame.score};
    record.capture_time_ms = frame.time_ms;
    record.perceptual_hash = frame.hash;
    return record;
}

std::vector<fs::path> listing(const fs::path& folder) {
    std::vector<fs::path> listed;
    for (const Frame& frame : FRAMES) listed.push_back(folder / frame.name);
    return listed;
}

TEST(IncompleteBursts, ABurstWithAnImageStillToComeNextToItStarsNothing) {
    const fs::path folder = "/photos";
    struct Case {
        const char* what;
        std::set<std::string> scored;
        bool complete;  // told by hand from the names still to come
        // s1, when scored: alone so far, and one for good only when neither neighbour (b4, z1)
        // is still to come.
        bool s1_complete = true;
    };
    const Case cases[] = {
        {"b2 still to come, between b1 and b3", {"b1.jpg", "b3.jpg", "b4.jpg"}, false},
        {"b4 still to come, after b3", {"b1.jpg", "b2.jpg", "b3.jpg", "s1.jpg"}, false, false},
        {"b1 still to come, before b2", {"b2.jpg", "b3.jpg", "b4.jpg"}, false},
        {"only z1 still to come, after s1", {"b1.jpg", "b2.jpg", "b3.jpg", "b4.jpg", "s1.jpg"}, true, false},
        {"s1 and z1 still to come", {"b1.jpg", "b2.jpg", "b3.jpg", "b4.jpg"}, false},  // s1 is b4's neighbour
        {"all scored", {"b1.jpg", "b2.jpg", "b3.jpg", "b4.jpg", "s1.jpg", "z1.jpg"}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BurstGrouping bursts;
        bursts.expect(listing(folder));
        for (const Frame& frame : FRAMES) {
            if (c.scored.contains(frame.name)) bursts.add(record_of(folder, frame));
        }
        EXPECT_TRUE(bursts.listing_open());
        ASSERT_EQ(bursts.burst_count(), 1);
        bool any_sharpest = false;
        for (const Frame& frame : FRAMES) {
            if (!c.scored.contains(frame.name) || frame.name[0] != 'b') continue;
            const BurstPlace place = bursts.place(folder / frame.name);
            EXPECT_TRUE(place.in_burst()) << frame.name;
            EXPECT_EQ(place.complete, c.complete) << frame.name;
            any_sharpest = any_sharpest || place.sharpest;
            // The rule never takes a frame of an incomplete burst, however weak.
            EXPECT_EQ(under_share_of_sharpest(place, 1.0, 90), c.complete && !place.sharpest) << frame.name;
        }
        EXPECT_EQ(any_sharpest, c.complete);
        if (c.scored.contains("s1.jpg")) {
            const BurstPlace s1 = bursts.place(folder / "s1.jpg");
            EXPECT_FALSE(s1.in_burst());
            EXPECT_EQ(s1.complete, c.s1_complete);
            EXPECT_FALSE(under_share_of_sharpest(s1, 1.0, 90));
        }
        // Once the run ended nothing more comes: the burst is what it is, and its sharpest is starred.
        bursts.close_listing();
        EXPECT_FALSE(bursts.listing_open());
        if (c.scored.contains("b3.jpg")) {
            EXPECT_TRUE(bursts.place(folder / "b3.jpg").sharpest);
        }
        EXPECT_TRUE(bursts.place(folder / *c.scored.begin()).complete);
        if (c.scored.contains("s1.jpg")) {
            EXPECT_TRUE(bursts.place(folder / "s1.jpg").complete);
        }
    }
}

TEST(IncompleteBursts, AnImageStillToComeInAnotherFolderOrWithoutAListingChangesNothing) {
    const fs::path folder = "/photos";
    BurstGrouping bursts;
    std::vector<fs::path> listed = listing(folder);
    listed.push_back("/photos/a/b5.jpg");  // sorts right after /photos/..., but in a subfolder
    listed.push_back("/photoz/b0.jpg");    // another folder, sorting right after /photos
    bursts.expect(listed);
    for (const Frame& frame : FRAMES) bursts.add(record_of(folder, frame));
    EXPECT_TRUE(bursts.place(folder / "b3.jpg").complete);
    EXPECT_TRUE(bursts.place(folder / "b3.jpg").sharpest);

    BurstGrouping unlisted;  // the command line's, and any session without a run's listing
    unlisted.add(record_of(folder, FRAMES[0]));
    unlisted.add(record_of(folder, FRAMES[2]));
    EXPECT_FALSE(unlisted.listing_open());
    EXPECT_TRUE(unlisted.place(folder / "b3.jpg").sharpest);
}

// The session: while the listing is open the burst rule moves and counts nothing of an incomplete
// burst, and a filter keeps its records (marked moved) instead of letting go of them.
TEST(IncompleteBursts, FilterAndCountDuringARunLeaveIncompleteBurstsAlone) {
    test::TempDir input{"incomplete-in"};
    test::TempDir output{"incomplete-out"};
    for (const Frame& frame : FRAMES) test::write_text(input / frame.name, frame.name);
    FilterSession session;
    session.new_run("laplacian", input.path());
    session.expect_files(listing(input.path()));
    session.set_burst_percent(50);  // under 450 of b3's 900: b1 (300) and b4 (200)
    session.set_threshold(100);     // below it: s1 (50) and z1 (40)
    // b2 and z1 still to come.
    session.add({record_of(input.path(), FRAMES[0]), record_of(input.path(), FRAMES[2]), record_of(input.path(), FRAMES[3]),
                 record_of(input.path(), FRAMES[4])});
    EXPECT_EQ(session.count().moving, 1u);  // s1 only: the burst may still miss b2
    const SessionReport report = session.filter(100, output.path(), session.name_order());
    EXPECT_EQ(report.moved, 1u);
    EXPECT_TRUE(fs::exists(output / "s1.jpg"));
    EXPECT_TRUE(fs::exists(input / "b1.jpg"));
    EXPECT_TRUE(fs::exists(input / "b4.jpg"));
    // The records stay, s1 marked moved; the frames still to come join them.
    ASSERT_EQ(session.size(), 4u);
    EXPECT_TRUE(session.marks(*session.find(input / "s1.jpg")).moved());
    session.add({record_of(input.path(), FRAMES[1]), record_of(input.path(), FRAMES[5])});
    EXPECT_TRUE(session.burst_place(*session.find(input / "b3.jpg")).sharpest);  // nothing left to come
    session.listing_complete();
    // Now the rule takes b1 and b4, and the threshold z1.
    EXPECT_EQ(session.count().moving, 3u);
    session.filter(100, output.path(), session.name_order());
    for (const char* name : {"b1.jpg", "b4.jpg", "z1.jpg"}) EXPECT_TRUE(fs::exists(output / name)) << name;
    for (const char* name : {"b2.jpg", "b3.jpg"}) EXPECT_TRUE(fs::exists(input / name)) << name;
    EXPECT_TRUE(session.empty());  // a filter after the run's end lets go of the records
}

}  // namespace
}  // namespace sharpsift
