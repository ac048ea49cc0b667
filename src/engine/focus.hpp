// The "focus" metric and its focus map: how sharp the sharpest part of the picture is, judged on
// a copy of fixed size, so that the same scene scores the same from any camera or export size.
//
// Definition (the planes are stored as floats, sums are taken in double precision):
//  1. Working copy. The 8-bit grey image (W x H) is reduced by area averaging to the working
//     size: long side FOCUS_WORKING_SIDE (1000), the other side round(side * 1000 / long side),
//     at least 1. Output pixel (i, j) is the mean of the source over the rectangle
//     [j fx, (j + 1) fx) x [i fy, (i + 1) fy), fx = W / w, fy = H / h, partly covered source
//     pixels weighted by the part covered. An image whose long side is at most 1000 is used as
//     it is (never enlarged).
//  2. Interior. Every filter below is evaluated only at pixels at least FOCUS_MARGIN (4) pixels
//     from each edge, so no border rule is needed. The interior is cut into a grid of
//     FOCUS_GRID x FOCUS_GRID (16 x 16) tiles, tile k of n spanning [m + floor(k L / n),
//     m + floor((k + 1) L / n)) along a side with interior length L and margin m. A copy whose
//     interior is less than FOCUS_GRID pixels wide or high has no tiles and scores 0.
//  3. Fine and coarse second differences in four directions e = (1, 0), (0, 1), (1, 1), (1, -1):
//     f_e(p) = P(p - e) - 2 P(p) + P(p + e) on P, the working copy smoothed by [1 2 1] / 4 along
//     x and then y, and c_e(p) the same on S, P smoothed again by [1 4 6 4 1] / 16 along x and
//     then y (a Gaussian of sigma 1). The first smoothing makes the score nearly the same whether
//     the working copy came from an area reduction or from a decoder's reduced scale, which
//     keeps more of the finest detail; it also takes most pixel noise away.
//  4. Noise. sigma = sqrt(pi / 2) / (6 N) * sum over the interior of |(I * M)(p)|, with I the
//     working copy, M = [1 -2 1; -2 4 -2; 1 -2 1] and N the number of interior pixels
//     (Immerkaer's estimate), and v = sigma^2.
//  5. Per tile, with means over the tile's pixels: F_e = mean(f_e^2) - 2 v gf_e and
//     C_e = mean(c_e^2) - 2 v gc_e, where gf_e and gc_e are what white noise of variance 1 adds to
//     those means (the sums of the squared coefficients of the whole filters). The noise is taken
//     out twice over (FOCUS_NOISE_REMOVAL), since the estimate runs low where a photo is bright.
//     C = (C_1 + C_2 + C_3 + C_4) / 4 is the tile's structure.
//  6. A tile is flat (sky, a wall, smooth bokeh, or nothing but noise) when C is at most
//     FOCUS_FLAT_FACTOR (32) times gc_mean * max(v, FOCUS_NOISE_FLOOR) (gc_mean is the mean of the
//     four gc_e, the floor 0.25 is a noise sigma of half a grey level). Flat tiles score 0.
//  7. Otherwise its sharpness is max(0, min_e F_e) / C: fine detail relative to the coarse
//     structure, in the direction where it is weakest. Blur of any kind takes fine detail away
//     faster than coarse structure; a straight edge blurred along itself keeps its detail across,
//     so a tile counts as sharp only when it is sharp in every direction. The ratio does not
//     depend on the tile's contrast.
//  8. The score is FOCUS_SCORE_SCALE (100) times the largest tile sharpness: the sharpest region
//     decides, a sharp subject on a blurred background scores as sharp.
//
// JPEGs can be decoded straight to a reduced scale (jpeg_decoder.hpp) as long as the long side
// stays at least focus_decode_long_side() (1250).
//
// Thread safety: the functions are pure; a FocusWorkspace is used by one thread at a time, and
// a FocusMap is a plain value.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstddef>
#include <vector>

namespace sharpsift {

inline constexpr int FOCUS_WORKING_SIDE = 1000;
inline constexpr int FOCUS_GRID = 16;
inline constexpr int FOCUS_MARGIN = 4;
inline constexpr double FOCUS_NOISE_REMOVAL = 2.0;
inline constexpr double FOCUS_FLAT_FACTOR = 32.0;
inline constexpr double FOCUS_NOISE_FLOOR = 0.25;
inline constexpr double FOCUS_SCORE_SCALE = 100.0;

// The smallest long side a decoder may reduce an image to before the metric sees it: a quarter
// above the working side, so that the last step to the working copy is always a real area
// reduction. A decoder's reduced scale keeps more of the finest detail than area averaging
// does; straight to the working size, a JPEG of 1600 pixels would score 1.18 times its 1200-pixel
// copy (1.03 times this way, on the labelled photo set), for 5 % more decoding time.
inline constexpr int focus_decode_long_side() { return FOCUS_WORKING_SIDE * 5 / 4; }

// Size of the working copy of an image of the given size (step 1).
cv::Size focus_working_size(cv::Size image);

// Bytes the metric needs for an image of the given size: three planes of floats at the working
// size, 9 MB for any photo of 4:3 over 1000 pixels wide (the decoded image itself is the
// reader's).
std::size_t focus_memory_bytes(cv::Size image);

// Per-tile local sharpness of one image: what the score is taken from, and what a view can draw
// as a focus overlay or use to find the sharpest region.
struct FocusMap {
    cv::Size image_size;    // the analysed grey image's size
    cv::Size working_size;  // its working copy's size
    int columns = 0;        // tiles across (0 when the image is too small to have any)
    int rows = 0;           // tiles down
    double noise_sigma = 0; // the noise estimate, in grey levels of the working copy
    std::vector<double> sharpness;  // per tile, row by row; 0 for flat tiles
    std::vector<bool> flat;         // per tile: no structure above the noise
    int sharpest = -1;              // index of the sharpest tile, -1 when every tile is flat

    // Tile `index`'s rectangle in the analysed image's own pixels (the working copy's tile
    // scaled back, rounded outwards).
    cv::Rect tile_rect(int index) const;
    // FOCUS_SCORE_SCALE times the sharpest tile's sharpness; 0 without a sharp tile.
    double score() const;
};

// The working copy and its smoothed copy, kept from one image to the next. Owned and used by one
// thread at a time.
struct FocusWorkspace {
    FocusWorkspace() = default;
    FocusWorkspace(const FocusWorkspace&) = delete;
    FocusWorkspace& operator=(const FocusWorkspace&) = delete;

    cv::Mat working;                 // CV_32FC1, the working copy, then its smoothed copy S
    cv::Mat across;                  // CV_32FC1, a smoothing's pass along x
    cv::Mat fine;                    // CV_32FC1, the pre-smoothed copy P
    std::vector<float> column_sums;  // per-column sums over one band of tiles
    std::vector<double> row;         // one source row's weighted sum during the reduction

    // Gives back every buffer.
    void release();
};

// Step 1 alone: the area reduction of an 8-bit grey image into `working` (CV_32FC1, computed
// in double precision and rounded to float).
void reduce_to_working_size(const cv::Mat& grey, cv::Mat& working, std::vector<double>& row);

// The focus map of an 8-bit, one-channel image of any size.
FocusMap focus_map(const cv::Mat& grey, FocusWorkspace& workspace);
FocusMap focus_map(const cv::Mat& grey);

// The "focus" score of an 8-bit, one-channel image: focus_map(grey).score().
double focus_score(const cv::Mat& grey, FocusWorkspace& workspace);

}  // namespace sharpsift
