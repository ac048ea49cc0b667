// Tests of when the window suggests the "focus" metric: most of a folder's camera-size photos
// below a whole-frame metric's threshold.
#include "engine/run/focus_advice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sharpsift {
namespace {

// A record of a picture `width` x `height` scoring `score`.
ImageRecord picture(int width, int height, double score) {
    ImageRecord record;
    record.image_name = std::to_string(width) + "x" + std::to_string(height);
    record.blurriness = score;
    record.picture_width = width;
    record.picture_height = height;
    return record;
}

struct Case {
    const char* what;
    Algorithm metric;
    std::vector<ImageRecord> records;
    std::optional<FocusAdvice> expected;
};

TEST(FocusAdvice, MostCameraSizePhotosBelowAWholeFrameThreshold) {
    const double threshold = 600;
    const ImageRecord big_low = picture(6000, 4000, 120);
    const ImageRecord big_high = picture(6000, 4000, 900);
    const ImageRecord portrait_low = picture(3000, 4500, 80);   // the long side is the height
    const ImageRecord small_low = picture(2999, 2000, 10);      // just under camera size
    const ImageRecord unknown_low = picture(0, 0, 10);          // cached without a size
    const ImageRecord at_threshold = picture(6000, 4000, 600);  // not below: blurry is strictly below
    const std::vector<Case> cases = {
        {"3 of 4 camera-size below", Algorithm::laplacian, {big_low, big_low, portrait_low, big_high}, FocusAdvice{4, 3}},
        {"sobel alike", Algorithm::sobel, {big_low, big_low, big_low}, FocusAdvice{3, 3}},
        {"fourier alike", Algorithm::fourier, {big_low, portrait_low, big_low, small_low}, FocusAdvice{3, 3}},
        {"focus judges at 100 % already", Algorithm::focus, {big_low, big_low, big_low}, std::nullopt},
        {"half below is not most", Algorithm::laplacian, {big_low, big_low, big_high, big_high}, std::nullopt},
        {"at the threshold is not below", Algorithm::laplacian, {big_low, at_threshold, at_threshold, big_low, big_high},
         std::nullopt},
        {"half of camera size is not most", Algorithm::laplacian,
         {big_low, big_low, big_low, small_low, small_low, unknown_low}, std::nullopt},
        {"fewer than three camera-size photos", Algorithm::laplacian, {big_low, big_low}, std::nullopt},
        {"small pictures only", Algorithm::laplacian, {small_low, small_low, small_low, unknown_low}, std::nullopt},
        {"an empty table", Algorithm::laplacian, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<FocusAdvice> advice = focus_advice(c.metric, c.records, threshold);
        EXPECT_EQ(advice.has_value(), c.expected.has_value());
        if (advice && c.expected) {
            EXPECT_EQ(*advice, *c.expected);
        }
    }
}

}  // namespace
}  // namespace sharpsift
