// Tests of the focus metric against an independent plain computation, and of its focus map.
#include "support/fixtures.hpp"
#include "support/reference_metrics.hpp"
#include "engine/metrics/focus.hpp"
#include "engine/decode/image_file.hpp"
#include "engine/decode/jpeg_decoder.hpp"
#include "engine/metrics/lib.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace sharpsift {
namespace {

using test::close_relative;

// Required agreement with the plain double-precision evaluation: the metric keeps the working copy
// and the light (squares of values up to 255) in floats, a relative rounding of 6e-8 per value,
// and a gradient of light near 100 taken as the difference of squares near 60,000 loses three
// more digits to cancellation.
constexpr double FLOAT_PLANES = 1e-4;
// And where the gradient cancels out almost entirely: each square of a float value up to 255 is off
// by up to 0.004, a gradient by up to 0.008, over a light range of at least 16 x 16 (an edge's
// contrast is more than 16 grey levels, so its bright side is too), 3e-5 of a sharpness.
constexpr double FLOAT_SQUARES = 5e-5;

// The same scene smaller, by OpenCV's area interpolation (what an export or a smaller sensor
// gives).
cv::Mat shrunk(const cv::Mat& grey, int cols, int rows) {
    cv::Mat out;
    cv::resize(grey, out, {cols, rows}, 0, 0, cv::INTER_AREA);
    return out;
}

double score_of(const cv::Mat& grey) {
    FocusWorkspace workspace;
    return focus_score(grey, workspace);
}

// The grey image a reader gives when a metric accepts a long side of `min_long_side`.
const cv::Mat& read_reduced(ImageFileReader& reader, const std::filesystem::path& path, int min_long_side) {
    reader.open(path, min_long_side);
    return reader.decode_grey();
}

// ---------------------------------------------------------------- the definition

struct DefinitionCase {
    std::string description;
    cv::Mat grey;
};

std::ostream& operator<<(std::ostream& out, const DefinitionCase& c) { return out << c.description; }

std::vector<DefinitionCase> definition_cases() {
    // Half flat, half detailed: both kinds of tile.
    cv::Mat half = test::shapes_grey(90, 120, 3);
    half.colRange(0, 60).setTo(100);
    // Soft shapes with noise on top: the noise estimate and its removal matter.
    cv::Mat noisy;
    cv::addWeighted(test::gaussian_blurred(test::shapes_grey(80, 100, 4), 1.5), 0.9, test::noise_grey(80, 100, 5), 0.1, 0, noisy);
    // Noise that raises the gate above its lowest, reduced by 2: everywhere (known noisy early in
    // the pass over the working copy), and on the last rows only (known only near its end, after
    // most tiles were measured with the lowest gate).
    cv::Mat grainy;
    cv::addWeighted(test::shapes_grey(1000, 1600, 9, 200, 0.05), 0.8, test::noise_grey(1000, 1600, 10), 0.2, 0, grainy);
    cv::Mat grainy_foot = test::shapes_grey(1000, 1600, 11, 200, 0.05);
    cv::addWeighted(grainy_foot.rowRange(850, 1000), 0.3, test::noise_grey(150, 1600, 12), 0.7, 0, grainy_foot.rowRange(850, 1000));
    return {
        {"noise_40x50", test::noise_grey(40, 50, 1)},
        {"shapes_77x61", test::shapes_grey(77, 61, 2)},
        {"half_flat_90x120", half},
        {"soft_and_noisy_80x100", noisy},
        // Long sides reduced by 2 and 3, with a partial block left out at the end of each side.
        {"wide_61x1603", test::shapes_grey(61, 1603, 6)},
        {"tall_2711x75", test::shapes_grey(2711, 75, 7)},
        // Judged at full size on a frame of 1600 x 1281 (working copy 800 x 640): the candidates'
        // rectangles twice their tiles, the noise on every eighth row.
        {"scene_1281x1600", test::shapes_grey(1281, 1600, 8, 300, 0.05)},
        {"grainy_1000x1600", grainy},
        {"grainy_foot_1000x1600", grainy_foot},
    };
}

class FocusDefinition : public ::testing::TestWithParam<DefinitionCase> {};

TEST_P(FocusDefinition, MapAndScoreAgreeWithAPlainEvaluation) {
    const cv::Mat& grey = GetParam().grey;
    const test::ReferenceFocus expected = test::reference_focus(grey);
    const FocusMap map = focus_map(grey);
    ASSERT_EQ(map.sharpness.size(), expected.sharpness.size());
    // The planes are floats (about 7 significant digits), the reference is all double.
    EXPECT_TRUE(close_relative(map.noise_sigma, expected.noise_sigma, FLOAT_PLANES));
    for (std::size_t i = 0; i < map.sharpness.size(); ++i) {
        EXPECT_EQ(map.flat[i], expected.flat[i]) << "tile " << i;
        EXPECT_TRUE(close_relative(map.sharpness[i], expected.sharpness[i], FLOAT_PLANES, FLOAT_SQUARES)) << "tile " << i;
    }
    ASSERT_EQ(map.edges.size(), expected.edges.size());
    for (std::size_t i = 0; i < map.edges.size(); ++i) {
        EXPECT_TRUE(close_relative(map.edges[i], expected.edges[i], FLOAT_PLANES, FLOAT_SQUARES))
            << "tile " << i / FOCUS_ORIENTATIONS << " orientation " << i % FOCUS_ORIENTATIONS;
    }
    // At full size: the same candidates, noise level and crispest runs.
    EXPECT_EQ(map.candidates, expected.candidates);
    EXPECT_TRUE(close_relative(map.full_noise_sigma, expected.full_noise_sigma, 1e-12));
    ASSERT_EQ(map.full_edges.size(), expected.full_edges.size());
    for (std::size_t i = 0; i < map.full_edges.size(); ++i) {
        EXPECT_TRUE(close_relative(map.full_edges[i], expected.full_edges[i], FLOAT_PLANES, FLOAT_SQUARES))
            << "candidate " << i / FOCUS_ORIENTATIONS << " orientation " << i % FOCUS_ORIENTATIONS;
    }
    EXPECT_EQ(map.sharpest, expected.sharpest);
    EXPECT_TRUE(close_relative(map.score(), expected.score, FLOAT_PLANES, 100 * FLOAT_SQUARES));
    BlurWorkspace workspace;
    EXPECT_TRUE(close_relative(is_grey_image_blurry(grey, Algorithm::focus, 0, workspace).score, expected.score,
                               FLOAT_PLANES, 100 * FLOAT_SQUARES));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FocusDefinition, ::testing::ValuesIn(definition_cases()),
                         [](const auto& info) { return info.param.description; });

TEST(FocusDefinition, FixturesHaveBothFlatAndDetailedTiles) {
    // Guards the comparison above against fixtures where every tile takes the same branch.
    const FocusMap map = focus_map(definition_cases()[2].grey);
    EXPECT_NE(std::count(map.flat.begin(), map.flat.end(), true), 0);
    EXPECT_NE(std::count(map.flat.begin(), map.flat.end(), false), 0);
    EXPECT_GT(map.score(), 0.0);
}

TEST(FocusDefinition, GrainyFixturesRaiseTheGate) {
    // Guards the comparison above against grainy fixtures whose noise leaves the gate at its
    // lowest (FOCUS_EDGE_CONTRAST grey levels), where every tile keeps its first measurement.
    for (const auto& c : definition_cases()) {
        if (c.description.rfind("grainy", 0) != 0) continue;
        EXPECT_GT(focus_map(c.grey).noise_sigma, 1.5 * FOCUS_NOISE_FLOOR) << c.description;
        EXPECT_GT(test::reference_focus(c.grey).noise_sigma, 1.5 * FOCUS_NOISE_FLOOR) << c.description;
    }
}

TEST(FocusWorkingSize, ReducedByTheWholeFactorNearestToAThousandthOfTheLongSide) {
    struct Case {
        cv::Size image, working;
    };
    for (const Case& c : std::vector<Case>{{{4000, 3000}, {1000, 750}},   // 4
                                           {{3000, 4000}, {750, 1000}},   // 4
                                           {{6000, 4000}, {1000, 666}},   // 6, the last row of blocks partial
                                           {{2800, 1867}, {933, 622}},    // 3
                                           {{1600, 1200}, {800, 600}},    // 2
                                           {{1499, 999}, {1499, 999}},    // 1: used as it is
                                           {{1203, 41}, {1203, 41}},
                                           {{640, 480}, {640, 480}},
                                           {{100000, 10}, {1000, 1}}}) {  // 100
        EXPECT_EQ(focus_working_size(c.image), c.working) << c.image;
    }
}

// ---------------------------------------------------------------- what it is for

TEST(FocusBehaviour, OneSharpTileOnABlurredFieldScoresLikeTheSharpFrame) {
    // Many small shapes: detail everywhere, so that any tile is about as sharp as the best one.
    const cv::Mat sharp = test::shapes_grey(320, 480, 11, 2000, 0.04);
    const cv::Mat field = test::gaussian_blurred(sharp, 4.0);
    cv::Mat subject = field.clone();
    // Tiles 9 to 13 each way (4 + floor(k 472 / 16) across, 4 + floor(k 312 / 16) down), a
    // tenth of the frame: the middle nine are sharp with a tile of margin all round.
    const cv::Rect sharp_area(cv::Point(269, 179), cv::Point(417, 277));
    sharp(sharp_area).copyTo(subject(sharp_area));

    const FocusMap map = focus_map(subject);
    const double frame = score_of(sharp);
    const double background = score_of(field);
    EXPECT_GT(map.score(), 0.8 * frame);
    EXPECT_LT(map.score(), 1.25 * frame);
    EXPECT_LT(background, 0.5 * frame);
    ASSERT_GE(map.sharpest, 0);
    const cv::Rect tile = map.tile_rect(map.sharpest);
    EXPECT_EQ(tile & sharp_area, tile) << "the sharpest tile " << tile << " lies outside the sharp area";
}

TEST(FocusBehaviour, SharpCornerIsTheSharpestTileInImageCoordinates) {
    // Larger than the working size, so tile rectangles are scaled back to the image.
    const cv::Mat sharp = test::shapes_grey(1200, 1600, 12, 150);
    cv::Mat grey = test::gaussian_blurred(sharp, 6.0);
    const cv::Rect corner(1600 - 240, 1200 - 180, 240, 180);
    sharp(corner).copyTo(grey(corner));
    const FocusMap map = focus_map(grey);
    ASSERT_GE(map.sharpest, 0);
    EXPECT_EQ(map.image_size, grey.size());
    EXPECT_EQ(map.working_size, cv::Size(800, 600));
    // The sharpest tile is one of the corner's (or straddles its border, where the pasted sharp
    // corner meets the blurred field in an edge as crisp as its own).
    const cv::Rect tile = map.tile_rect(map.sharpest);
    EXPECT_GT((tile & corner).area(), 0) << tile;
    // The tiles cover the image but for the margin (4 working pixels, 8 image pixels), without
    // gaps or overlaps: each is its working tile's blocks of 2 x 2 pixels.
    EXPECT_EQ(map.tile_rect(0).tl(), cv::Point(8, 8));
    EXPECT_EQ(map.tile_rect(1).x, map.tile_rect(0).br().x);
    EXPECT_EQ(map.tile_rect(FOCUS_GRID).y, map.tile_rect(0).br().y);
    EXPECT_EQ(map.tile_rect(FOCUS_GRID * FOCUS_GRID - 1).br(), cv::Point(1600 - 8, 1200 - 8));
}

TEST(FocusBehaviour, SameSceneAtTwoSizesScoresAlike) {
    // One scene as a 24 x 16 and a 16 x 10.7 camera would record it, and as a 1200-pixel export.
    const cv::Mat scene = test::shapes_grey(1600, 2400, 13, 300);
    const double large = score_of(shrunk(scene, 1600, 1067));
    const double small = score_of(shrunk(scene, 1200, 800));
    ASSERT_GT(small, 0.0);
    EXPECT_GT(large / small, 0.8);
    EXPECT_LT(large / small, 1.25);
    // The Laplacian, by contrast, moves with the resolution.
    BlurWorkspace workspace;
    const double lap_large = grey_blurriness_score(shrunk(scene, 1600, 1067), Algorithm::laplacian, workspace);
    const double lap_small = grey_blurriness_score(shrunk(scene, 1200, 800), Algorithm::laplacian, workspace);
    EXPECT_LT(lap_large / lap_small, 0.8);
}

TEST(FocusBehaviour, BlurLowersTheScoreAndNoiseDoesNotRaiseABlurredOne) {
    const cv::Mat scene = shrunk(test::shapes_grey(1000, 1500, 14, 300), 1200, 800);
    FocusWorkspace workspace;
    const double sharp = focus_score(scene, workspace);
    double previous = sharp;
    for (double sigma : {1.0, 2.0, 4.0}) {
        const double score = focus_score(test::gaussian_blurred(scene, sigma), workspace);
        EXPECT_LT(score, previous) << "sigma " << sigma;
        previous = score;
    }
    // Noise of sigma 4 grey levels: the blurred scene stays blurry at the recommended threshold,
    // well below the sharp one, and the sharp scene stays sharp.
    cv::Mat noise(scene.size(), CV_16SC1);
    cv::randn(noise, 0, 4);
    cv::Mat noisy;
    cv::add(test::gaussian_blurred(scene, 2.0), noise, noisy, cv::noArray(), CV_8U);
    const double noisy_blurred = focus_score(noisy, workspace);
    EXPECT_LT(noisy_blurred, FOCUS_DEFAULT_THRESHOLD);
    EXPECT_LT(noisy_blurred, 0.7 * sharp);
    cv::add(scene, noise, noisy, cv::noArray(), CV_8U);
    EXPECT_GT(focus_score(noisy, workspace), FOCUS_DEFAULT_THRESHOLD);
    EXPECT_GT(sharp, FOCUS_DEFAULT_THRESHOLD);
}

TEST(FocusBehaviour, MotionAlongOneDirectionScoresAsBlurredThoughEdgesAlongItStayCrisp) {
    const cv::Mat scene = shrunk(test::shapes_grey(1000, 1500, 15, 300), 1200, 800);
    // A horizontal trail of 9 pixels: edges across it are smeared, edges along it are not.
    cv::Mat trail;
    cv::blur(scene, trail, {9, 1});
    const FocusMap sharp = focus_map(scene);
    const FocusMap moved = focus_map(trail);
    auto crispest = [](const FocusMap& map, int orientation) {
        double best = 0.0;
        for (std::size_t t = 0; t < map.sharpness.size(); ++t) best = std::max(best, map.edges[t * FOCUS_ORIENTATIONS + orientation]);
        return best;
    };
    // Down (horizontal edges, along the motion) stays as crisp; the weakest orientation decides.
    EXPECT_GT(crispest(moved, 1), 0.8 * crispest(sharp, 1));
    EXPECT_GT(sharp.score(), FOCUS_DEFAULT_THRESHOLD);
    EXPECT_LT(moved.score(), FOCUS_DEFAULT_THRESHOLD);
    EXPECT_LT(moved.score(), 0.8 * sharp.score());
    // At 100 % too, edges along the motion stay crisp, and those across it are blurred everywhere.
    double along = 0.0;
    double across = 0.0;
    for (std::size_t c = 0; c < moved.candidates.size(); ++c) {
        along = std::max(along, moved.full_edges[c * FOCUS_ORIENTATIONS + 1]);
        across = std::max(across, moved.full_edges[c * FOCUS_ORIENTATIONS + 0]);
    }
    EXPECT_GT(along, FOCUS_DEFAULT_THRESHOLD / FOCUS_SCORE_SCALE);
    EXPECT_LT(across, FOCUS_DEFAULT_THRESHOLD / FOCUS_SCORE_SCALE);
}

TEST(FocusBehaviour, SharpSceneOfHorizontalsAndVerticalsIsSharpThoughItHasFewDiagonalEdges) {
    // Upright rectangles only: crisp edges across and down, diagonal ones only at the corners.
    cv::Mat scene(800, 1200, CV_8UC1, cv::Scalar(128));
    cv::RNG rng(18);
    for (int i = 0; i < 400; ++i) {
        const cv::Point corner(rng.uniform(-40, 1200), rng.uniform(-40, 800));
        const cv::Size size(rng.uniform(8, 120), rng.uniform(8, 120));
        cv::rectangle(scene, cv::Rect(corner, size), cv::Scalar(rng.uniform(0, 256)), cv::FILLED);
    }
    const FocusMap map = focus_map(scene);
    double weakest = 1.0;
    for (int o = 0; o < FOCUS_ORIENTATIONS; ++o) {
        double best = 0.0;
        for (std::size_t c = 0; c < map.candidates.size(); ++c) best = std::max(best, map.full_edges[c * FOCUS_ORIENTATIONS + o]);
        weakest = std::min(weakest, best);
    }
    // The diagonals alone would call it blurry; the other orientations are crisp.
    EXPECT_LT(FOCUS_SCORE_SCALE * weakest, FOCUS_DEFAULT_THRESHOLD);
    EXPECT_GE(map.score(), FOCUS_DEFAULT_THRESHOLD);
    EXPECT_LT(score_of(test::gaussian_blurred(scene, 2.0)), FOCUS_DEFAULT_THRESHOLD);
}

TEST(FocusBehaviour, CrispSidesOfDefocusedThinLinesDoNotMakeAFrameSharp) {
    // Shapes everywhere and thin bright lines at every angle over them, then a defocus disc of
    // radius 4: each line becomes a faint band whose sides are as steep as the line was thin (a
    // disc's chords end abruptly), while every strong edge is spread over eight pixels. The
    // bands' sides are crisp but faint beside the strong edges of their region: the frame is
    // blurry (judged by every crisp edge above the noise, it scored 48).
    cv::Mat scene = shrunk(test::shapes_grey(1000, 1500, 17, 1500, 0.05), 1200, 800);
    cv::RNG rng(17);
    for (int i = 0; i < 600; ++i) {
        const cv::Point from(rng.uniform(0, 1200), rng.uniform(0, 800));
        const double angle = rng.uniform(0.0, CV_PI);
        const cv::Point to = from + cv::Point(cvRound(30 * std::cos(angle)), cvRound(30 * std::sin(angle)));
        cv::line(scene, from, to, cv::Scalar(255), 1, cv::LINE_AA);
    }
    cv::Mat disc = cv::Mat::zeros(9, 9, CV_32F);
    cv::circle(disc, {4, 4}, 4, cv::Scalar(1), cv::FILLED, cv::LINE_8);
    disc /= cv::sum(disc)[0];
    cv::Mat defocused;
    cv::filter2D(scene, defocused, -1, disc, {-1, -1}, 0, cv::BORDER_REFLECT);
    const double sharp = score_of(scene);
    const double blurred = score_of(defocused);
    EXPECT_GE(sharp, FOCUS_DEFAULT_THRESHOLD);
    EXPECT_LT(blurred, FOCUS_DEFAULT_THRESHOLD);
    EXPECT_LT(blurred, 0.7 * sharp);
}

TEST(FocusBehaviour, BlurInLightScoresAsBlurredAsBlurInGreyLevels) {
    // Bright shapes on a dark ground, blurred the way a lens does, in light (the square of the
    // grey level here): in grey levels the blurred edges keep a steep step near their dark side.
    cv::Mat scene = shrunk(test::shapes_grey(1000, 1500, 16, 300), 1200, 800);
    scene.setTo(8, scene < 128);
    scene.setTo(250, scene >= 128);
    cv::Mat light;
    scene.convertTo(light, CV_32F, 1.0 / 255);
    cv::multiply(light, light, light);
    cv::GaussianBlur(light, light, {0, 0}, 2.0);
    cv::sqrt(light, light);
    cv::Mat in_light;
    light.convertTo(in_light, CV_8U, 255);
    const double sharp = score_of(scene);
    EXPECT_GT(sharp, FOCUS_DEFAULT_THRESHOLD);
    EXPECT_LT(score_of(in_light), FOCUS_DEFAULT_THRESHOLD);
    EXPECT_LT(score_of(in_light), 0.6 * sharp);
}

TEST(FocusBehaviour, FlatOrTinyImagesScoreZero) {
    for (const cv::Mat& grey : {cv::Mat(300, 400, CV_8UC1, cv::Scalar(77)), test::noise_grey(23, 40, 1),
                                test::noise_grey(1, 1, 2), cv::Mat()}) {
        const FocusMap map = focus_map(grey);
        EXPECT_EQ(map.score(), 0.0) << grey.size();
        EXPECT_EQ(map.sharpest, -1) << grey.size();
    }
    EXPECT_EQ(focus_map(test::noise_grey(23, 40, 1)).columns, 0);  // interior under 16 pixels high
}

TEST(FocusBehaviour, WorkspaceReuseAcrossSizesChangesNothing) {
    FocusWorkspace reused;
    for (const cv::Mat& grey : {test::shapes_grey(700, 1400, 1), test::shapes_grey(90, 60, 2),
                                test::shapes_grey(1100, 900, 3), test::shapes_grey(90, 60, 2)}) {
        FocusWorkspace fresh;
        EXPECT_EQ(focus_score(grey, reused), focus_score(grey, fresh)) << grey.size();
    }
}

// ---------------------------------------------------------------- reduced-scale JPEG decoding

TEST(ScaledJpeg, ScaleIsTheSmallestHalvingKeepingTheLongSide) {
    struct Case {
        long long long_side;
        int min_long_side;
        int eighths;
    };
    for (const Case& c : std::vector<Case>{{4000, 1000, 2}, {6000, 1000, 2}, {1600, 1000, 8}, {1200, 1000, 8},
                                           {1000, 1000, 8}, {800, 1000, 8}, {8000, 1000, 1}, {4000, 0, 8},
                                           {7999, 1000, 1}, {7990, 1000, 2},
                                           // the focus setting: never 3/8, 5/8, 6/8 or 7/8
                                           {4000, 2000, 4}, {6000, 2000, 4}, {3999, 2000, 4}, {3990, 2000, 8}, {2560, 2000, 8},
                                           {8000, 2000, 2}, {16000, 2000, 1}}) {
        EXPECT_EQ(jpeg_scale_eighths(c.long_side, c.min_long_side), c.eighths) << c.long_side << " " << c.min_long_side;
    }
}

TEST(ScaledJpeg, ReaderDecodesJpegsReducedAndOtherFormatsWhole) {
    test::TempDir dir{"scaled"};
    const cv::Mat colour = test::noise_colour(300, 400, 21);
    test::write_image(dir / "a.jpg", colour);
    test::write_image(dir / "a.png", colour);
    test::write_bytes(dir / "turned.jpg", test::with_exif_orientation(test::encode(".jpg", colour), 6));
    test::write_image(dir / "small.jpg", test::noise_colour(60, 80, 22));
    struct Case {
        const char* name;
        int min_long_side;
        cv::Size size;
    };
    ImageFileReader reader;
    for (const Case& c : std::vector<Case>{{"a.jpg", 100, {100, 75}},   // 2/8
                                           {"a.jpg", 150, {200, 150}},  // 4/8: 3/8 is never used
                                           {"a.jpg", 101, {200, 150}},
                                           {"a.jpg", 0, {400, 300}},
                                           {"a.jpg", focus_decode_long_side(), {400, 300}},  // luma, full size
                                           {"a.png", 100, {400, 300}},
                                           {"turned.jpg", 100, {75, 100}},
                                           {"small.jpg", 100, {80, 60}}}) {
        EXPECT_EQ(read_reduced(reader, dir / c.name, c.min_long_side).size(), c.size) << c.name << " " << c.min_long_side;
    }
    // Full size still means exactly what OpenCV decodes.
    const cv::Mat& full = read_reduced(reader, dir / "a.jpg", 0);
    EXPECT_EQ(cv::norm(full, test::to_grey(cv::imread((dir / "a.jpg").string())), cv::NORM_INF), 0.0);
}

// ---------------------------------------------------------------- judged at 100 %

// Many small shapes with anti-aliased edges: crisp at the pixel level everywhere, like a photo
// shrunk from a larger sensor.
cv::Mat camera_scene(int rows, int cols, std::uint32_t seed) { return test::shapes_grey(rows, cols, seed, 2500, 0.03); }

TEST(FocusAtFullSize, TwoPixelsOfBlurAtCameraSizeIsBlurryThoughItVanishesInASmallCopy) {
    const cv::Mat sharp = camera_scene(2000, 3000, 41);
    const cv::Mat blurred = test::gaussian_blurred(sharp, 2.0);
    FocusWorkspace workspace;
    const double sharp_score = focus_score(sharp, workspace);
    const double blurred_score = focus_score(blurred, workspace);
    EXPECT_GE(sharp_score, FOCUS_DEFAULT_THRESHOLD);
    EXPECT_LT(blurred_score, FOCUS_DEFAULT_THRESHOLD);
    // The same blurred frame exported at 1000 pixels is sharp at its own 100 %: 2 pixels became
    // two thirds of one.
    EXPECT_GE(focus_score(shrunk(blurred, 1000, 667), workspace), FOCUS_DEFAULT_THRESHOLD);
}

TEST(FocusAtFullSize, SmallSharpSubjectOnABlurredFieldIsSharpAtCameraAndExportSize) {
    const cv::Mat sharp = camera_scene(2000, 3000, 42);
    const cv::Mat field = test::gaussian_blurred(sharp, 4.0);
    cv::Mat subject = field.clone();
    // A twentieth of the frame, off centre.
    const cv::Rect area(1900, 500, 600, 500);
    sharp(area).copyTo(subject(area));
    FocusWorkspace workspace;
    const FocusMap camera = focus_map(subject, workspace);
    EXPECT_GE(camera.score(), FOCUS_DEFAULT_THRESHOLD);
    EXPECT_LT(focus_score(field, workspace), FOCUS_DEFAULT_THRESHOLD);
    ASSERT_GE(camera.sharpest, 0);
    // The region that decided lies on the subject (or on its border, as crisp as the subject).
    const cv::Rect tile = camera.tile_rect(camera.sharpest);
    EXPECT_GT((tile & area).area(), tile.area() / 2) << tile;
    // The verdict names the same region, by its centre in the frame's own pixels.
    BlurWorkspace blur_workspace;
    const BlurTest test = is_grey_image_blurry(subject, Algorithm::focus, FOCUS_DEFAULT_THRESHOLD, blur_workspace);
    EXPECT_FALSE(test.is_blurry);
    ASSERT_TRUE(test.crispest_at.has_value());
    EXPECT_EQ(*test.crispest_at, (tile.tl() + tile.br()) / 2);
    // And as a 1200-pixel export.
    EXPECT_GE(focus_score(shrunk(subject, 1200, 800), workspace), FOCUS_DEFAULT_THRESHOLD);
}

// The same colour picture stored as JPEG (read as its luma at full size) and as PNG (decoded whole
// and converted to grey): the scores agree within 3 %. Tolerance: each cell's sharpness is a
// gradient over two pixels divided by the light range of its window; the luma libjpeg gives and
// the grey computed from its rounded colours differ by up to a grey level, a rise of 1 in the
// 30 or more levels of a crisp edge's step in the 2 x 2 cell: up to about 3 % in one cell, less in
// the mean of a run of five. Measured here: see the message.
TEST(FocusAtFullSize, JpegReadAsLumaScoresLikeThePngOfTheSamePicture) {
    test::TempDir dir{"jpeg-vs-png"};
    const cv::Mat grey = camera_scene(1500, 2000, 43);
    cv::Mat colour;
    cv::Mat planes[] = {grey, test::gaussian_blurred(grey, 1.0), 255 - grey};
    cv::merge(planes, 3, colour);
    cv::imwrite((dir / "scene.jpg").string(), colour, {cv::IMWRITE_JPEG_QUALITY, 92});
    test::write_image(dir / "scene.png", cv::imread((dir / "scene.jpg").string()));  // the same pixels

    ImageFileReader reader;
    FocusWorkspace workspace;
    const cv::Mat& jpeg = read_reduced(reader, dir / "scene.jpg", focus_decode_long_side());
    ASSERT_EQ(jpeg.size(), cv::Size(2000, 1500));  // full size
    const double luma = focus_score(jpeg, workspace);
    const cv::Mat& png = read_reduced(reader, dir / "scene.png", focus_decode_long_side());
    const double whole = focus_score(png, workspace);
    EXPECT_GT(whole, 0.0);
    EXPECT_TRUE(close_relative(luma, whole, 0.03)) << luma << " vs " << whole;
}

}  // namespace
}  // namespace sharpsift
