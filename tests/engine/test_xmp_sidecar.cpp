// Tests of XMP packets: the decision a sidecar holds, and a mark applied with every other property
// (darktable's history, digiKam's labels, Lightroom's crs: settings, unknown namespaces) kept.
#include "support/sidecar_fixtures.hpp"
#include "engine/files/xmp_sidecar.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sharpsift {
namespace {

// Checks how XMP packets are read into a decision and how a keep or reject mark is written into
// them. Packets come from a small builder or from the catalog fixtures, pass through
// read_sidecar_decision or apply_sidecar_mark, and marked ones are parsed back into a property map
// for comparison. A reject sets the rating to -1 and the pick label to 1; a keep sets only the
// pick label, to 3. Input that can't be parsed, or can't be rewritten faithfully, must throw
// MalformedSidecar.
constexpr const char* RATING = "Xmp.xmp.Rating";
constexpr const char* PICK = "Xmp.digiKam.PickLabel";

// Attributes land inside the opening rdf:Description tag and elements between its tags, so a
// property can be tested in both XMP forms. Only the xmp and digiKam prefixes are declared, and
// nothing is escaped: the text must already be valid XML, unless a test wants it broken.
std::string packet_with(const std::string& attributes, const std::string& elements = "") {
    return R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
           R"(<rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" )"
           R"(xmlns:digiKam="http://www.digikam.org/ns/1.0/" )" +
           attributes + ">" + elements + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

TEST(XmpSidecar, AMarkChangesOnlyRatingAndPickLabelInEveryCatalogsShape) {
    for (const auto& [program, original] : test::catalog_sidecars()) {
        const test::XmpProperties before = test::xmp_properties(original);
        // Guards against an empty comparison: with few properties parsed, the check that the
        // others are kept would prove little.
        ASSERT_GT(before.size(), 8u) << program;
        for (const SidecarMark mark : {SidecarMark::reject, SidecarMark::keep}) {
            SCOPED_TRACE(program + (mark == SidecarMark::reject ? " reject" : " keep"));
            const std::string marked = apply_sidecar_mark(original, mark);
            EXPECT_TRUE(marked.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
            // Not const, since the subscript and erase below modify it. A missing pick label would
            // be inserted by the subscript as an empty value and fail the comparison.
            test::XmpProperties after = test::xmp_properties(marked);

            // The mark, as the catalogs read it.
            EXPECT_EQ(after[PICK].second, mark == SidecarMark::reject ? "1" : "3");
            if (mark == SidecarMark::reject) {
                EXPECT_EQ(after[RATING].second, "-1");
            } else if (before.count(RATING)) {
                // A keep leaves an existing rating as it was, its type included, so a photo's
                // stars survive the mark.
                EXPECT_EQ(after[RATING], before.at(RATING));
            } else {
                // Uses count, because a subscript would itself insert the rating it is looking
                // for.
                EXPECT_FALSE(after.count(RATING));
            }
            // Everything else, property by property.
            test::XmpProperties expected = before;
            // The two marked properties are removed from both maps, so whatever remains has to
            // match exactly, with nothing lost, added or changed.
            for (auto* properties : {&after, &expected}) {
                properties->erase(RATING);
                properties->erase(PICK);
            }
            EXPECT_EQ(after, expected);
        }
    }
}

TEST(XmpSidecar, TheShapesHoldWhatTheTestsRelyOn) {
    // The history's steps, the crs: look and the unknown namespace must be there to be kept.
    const auto darktable = test::xmp_properties(test::darktable_sidecar());
    // Looks into the third history step, so nested structures inside an array are known to reach
    // the property map. If a fixture lost one of these, at would throw here instead of letting the
    // preservation test pass with less to preserve.
    EXPECT_EQ(darktable.at("Xmp.darktable.history[3]/darktable:operation").second, "crop");
    EXPECT_EQ(darktable.at("Xmp.darktable.history[3]/darktable:multi_name").second, "tight");
    const auto lightroom = test::xmp_properties(test::lightroom_sidecar());
    EXPECT_EQ(lightroom.at("Xmp.crs.Look/crs:Name").second, "Adobe Color");
    EXPECT_EQ(lightroom.at("Xmp.acme.Notes").second, "eyes closed?, check focus");
    EXPECT_EQ(lightroom.at("Xmp.crs.ToneCurvePV2012").second, "0, 0, 128, 140, 255, 255");
}

TEST(XmpSidecar, MarkedPacketsKeepTheirNamespaceNames) {
    const std::string marked = apply_sidecar_mark(test::lightroom_sidecar(), SidecarMark::reject);
    for (const char* name : {"http://example.com/acme/culling/2.1/", "http://ns.adobe.com/camera-raw-settings/1.0/",
                             "http://www.digikam.org/ns/1.0/"}) {
        // The closing quote is part of the search, so a name that had grown a trailing slash or
        // any other ending would not match.
        EXPECT_NE(marked.find(std::string("\"") + name + "\""), std::string::npos) << name;
    }
}

TEST(XmpSidecar, DecisionsAsTheCatalogsWriteThem) {
    struct Case {
        std::string packet;
        SidecarVerdict verdict;
    };
    // A rating of -1 or a pick label of 1 rejects, and a positive rating or a pick label of 3
    // keeps. A positive rating outweighs a reject label: rating 3 with label 1 is kept. Rating 0,
    // pick label 2 and a colour label alone decide nothing, and an empty packet is valid input
    // with no verdict.
    const std::vector<Case> cases{
        {packet_with(R"(xmp:Rating="-1")"), SidecarVerdict::rejected},
        {packet_with("", "<xmp:Rating>-1</xmp:Rating>"), SidecarVerdict::rejected},  // as an element
        {packet_with(R"(digiKam:PickLabel="1")"), SidecarVerdict::rejected},
        {packet_with(R"(xmp:Rating="1")"), SidecarVerdict::kept},
        {packet_with(R"(xmp:Rating="5")"), SidecarVerdict::kept},
        {packet_with(R"(xmp:Rating="2.0")"), SidecarVerdict::kept},  // xmp:Rating is a real number
        {packet_with(R"(digiKam:PickLabel="3")"), SidecarVerdict::kept},
        {packet_with(R"(xmp:Rating="3" digiKam:PickLabel="1")"), SidecarVerdict::kept},  // chosen once: kept
        {packet_with(R"(xmp:Rating="0")"), SidecarVerdict::none},
        {packet_with(R"(digiKam:PickLabel="2")"), SidecarVerdict::none},
        {packet_with(R"(xmp:Label="Red")"), SidecarVerdict::none},
        {test::digikam_sidecar(), SidecarVerdict::none},
        {test::darktable_sidecar(), SidecarVerdict::kept},
        {"", SidecarVerdict::none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_sidecar_decision(c.packet).verdict(), c.verdict) << c.packet;
    }
    // The label and rating are also available beside the verdict, whether or not they contribute
    // to it.
    const SidecarDecision lightroom = read_sidecar_decision(test::lightroom_sidecar());
    EXPECT_EQ(lightroom.label, "Yellow");
    EXPECT_FALSE(lightroom.rating);
    const SidecarDecision darktable = read_sidecar_decision(test::darktable_sidecar());
    EXPECT_EQ(darktable.rating, 2);
    EXPECT_EQ(darktable.label, "Green");
}

TEST(XmpSidecar, CarriesMarkOnlyWhenWritingWouldChangeNothing) {
    EXPECT_TRUE(carries_mark(read_sidecar_decision(packet_with(R"(xmp:Rating="-1" digiKam:PickLabel="1")")),
                             SidecarMark::reject));
    // A reject needs both properties. Either one alone already reads as rejected, but writing the
    // mark would still add the other, so it isn't carried yet.
    EXPECT_FALSE(carries_mark(read_sidecar_decision(packet_with(R"(xmp:Rating="-1")")), SidecarMark::reject));
    EXPECT_FALSE(carries_mark(read_sidecar_decision(packet_with(R"(digiKam:PickLabel="1")")), SidecarMark::reject));
    EXPECT_TRUE(carries_mark(read_sidecar_decision(packet_with(R"(digiKam:PickLabel="3")")), SidecarMark::keep));
    // A keep is carried by the pick label alone. Stars are not enough, although a positive rating
    // reads as kept, because writing would still add the label.
    EXPECT_FALSE(carries_mark(read_sidecar_decision(packet_with(R"(xmp:Rating="4")")), SidecarMark::keep));
}

TEST(XmpSidecar, AnEmptySidecarGetsOnlyTheMark) {
    const auto properties = test::xmp_properties(apply_sidecar_mark("", SidecarMark::reject));
    // The whole map is compared, so any extra property in the new packet would fail, not just a
    // wrong mark.
    EXPECT_EQ(properties, (test::XmpProperties{{RATING, {"XmpText", "-1"}}, {PICK, {"XmpText", "1"}}}));
    const auto kept = test::xmp_properties(apply_sidecar_mark("", SidecarMark::keep));
    // No rating appears here: a keep doesn't invent one where there was none.
    EXPECT_EQ(kept, (test::XmpProperties{{PICK, {"XmpText", "3"}}}));
}

TEST(XmpSidecar, MalformedPacketsAreRefused) {
    const std::string darktable = test::darktable_sidecar();
    // Covers broken XML as well as well-formed XML that holds no XMP. The empty string is not
    // among them, since it counts as a sidecar with nothing in it yet.
    const std::vector<std::string> malformed{
        darktable.substr(0, darktable.size() / 2),  // cut short
        "hello, this is not XML",
        "<?xml version=\"1.0\"?><catalog><image name=\"a.jpg\"/></catalog>",  // XML, but not XMP
        packet_with(R"(xmp:Rating="-1)"),                                    // unterminated attribute
    };
    for (const std::string& packet : malformed) {
        EXPECT_THROW(read_sidecar_decision(packet), MalformedSidecar) << packet;
        // Marking must throw as well, rather than treat an unreadable packet as empty and replace
        // its contents with the mark alone.
        EXPECT_THROW(apply_sidecar_mark(packet, SidecarMark::reject), MalformedSidecar) << packet;
    }
}

TEST(XmpSidecar, ANamespaceExiv2WouldRenameIsRefusedRatherThanChanged) {
    // Exiv2 0.27 adds a "/" to a namespace name without one when it writes: readers of the
    // original name would lose the properties, so such a sidecar is not marked.
    const std::string packet =
        R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
        R"(<rdf:Description rdf:about="" xmlns:plain="http://example.org/no-slash" plain:Keep="yes"/>)"
        R"(</rdf:RDF></x:xmpmeta>)";
    // Reading still works, because nothing is written back; only the marking below is refused.
    EXPECT_EQ(read_sidecar_decision(packet).verdict(), SidecarVerdict::none);
    EXPECT_THROW(apply_sidecar_mark(packet, SidecarMark::reject), MalformedSidecar);
}

}  // namespace
}  // namespace sharpsift
