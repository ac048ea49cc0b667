// The "focus" metric and its focus map: how sharp the sharpest part of the picture is, judged on
// a copy of fixed size, so that the same scene scores the same from any camera or export size.
//
// Definition (the working copy is stored as floats, sums are taken in double precision):
//  1. Working copy. The 8-bit grey image (W x H) is reduced by area averaging to the working
//     size: long side FOCUS_WORKING_SIDE (1000), the other side round(side * 1000 / long side),
//     at least 1. Output pixel (i, j) is the mean of the source over the rectangle
//     [j fx, (j + 1) fx) x [i fy, (i + 1) fy), fx = W / w, fy = H / h, partly covered source
//     pixels weighted by the part covered. An image whose long side is at most 1000 is used as
//     it is (never enlarged). I(x, y) is the working copy's value at column x, row y.
//  2. Interior and tiles. Only the cells p = (x, y) at least FOCUS_MARGIN (4) pixels from each
//     edge are looked at, so no border rule is needed. The interior is cut into a grid of
//     FOCUS_GRID x FOCUS_GRID (16 x 16) tiles, tile k of n spanning [m + floor(k L / n),
//     m + floor((k + 1) L / n)) along a side with interior length L and margin m; cell (x, y)
//     belongs to the tile holding pixel (x, y). A copy whose interior is less than FOCUS_GRID
//     pixels wide or high has no tiles and scores 0.
//  3. Noise. sigma = sqrt(pi / 2) / (6 N) * sum over the interior of |(I * M)(p)|, with
//     M = [1 -2 1; -2 4 -2; 1 -2 1] and N the number of interior pixels (Immerkaer's estimate).
//  4. Light. Blur mixes light, not grey levels, so the steepness of an edge is measured on
//     Q = I^2 (a gamma of 2, close to the sRGB curve; its scale cancels below). In grey levels a
//     blurred edge between a bright and a dark area keeps a steep step near its dark side; in
//     light it is an even ramp.
//  5. Cells. Cell p = (x, y) is the 2 x 2 block of pixels x, x + 1 and y, y + 1. Its gradient of
//     light is gx = (Q(x+1, y) + Q(x+1, y+1) - Q(x, y) - Q(x, y+1)) / 2 and
//     gy = (Q(x, y+1) + Q(x+1, y+1) - Q(x, y) - Q(x+1, y)) / 2. Its window is the 6 x 6 pixels
//     x - 2 .. x + 3, y - 2 .. y + 3 around the block, hi and lo the largest and smallest I in it.
//  6. Edges. p is an edge when its contrast hi - lo is more than FOCUS_EDGE_CONTRAST (16) times
//     max(sigma, FOCUS_NOISE_FLOOR) (1 grey level): well above what noise can make. Its
//     sharpness is s = sqrt(gx^2 + gy^2) / (hi^2 - lo^2): the share of the edge's whole rise in
//     light that one pixel takes, about 1 for a crisp edge and 1 / w for one spread over w
//     pixels, whatever the edge's contrast.
//  7. Orientation. An edge cell's gradient direction (modulo 180 degrees) falls in one of four
//     sectors of 45 degrees: across (|gy| <= t |gx|, t = tan 22.5 degrees = sqrt(2) - 1), down
//     (otherwise, when |gx| <= t |gy|), diagonal (otherwise, when gx gy > 0) or antidiagonal.
//  8. Per tile and orientation, E = the largest s among the tile's edge cells of that
//     orientation, 0 without any. A tile's sharpness is its largest E; a tile without any edge
//     cell is flat.
//  9. The score is FOCUS_SCORE_SCALE (100) times the smallest, over the four orientations, of
//     the largest E over all tiles: the crispest edge of each orientation anywhere in the frame,
//     the weakest orientation deciding. The sharpest region decides (a sharp subject on a
//     blurred background scores as sharp), while a photo blurred along one direction keeps
//     crisp edges only in the orientation across it and so scores as blurred.
//
// JPEGs can be decoded straight to a reduced scale (jpeg_decoder.hpp) as long as the long side
// stays at least focus_decode_long_side() (2000).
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
inline constexpr int FOCUS_ORIENTATIONS = 4;
inline constexpr double FOCUS_EDGE_CONTRAST = 16.0;
inline constexpr double FOCUS_NOISE_FLOOR = 1.0;
inline constexpr double FOCUS_SCORE_SCALE = 100.0;

// The smallest long side a decoder may reduce an image to before the metric sees it: twice the
// working side, so that the last step to the working copy is an area reduction of at least 2x.
// That step decides how crisp an edge looks, and the crispest edge is what the score is made of:
// a decoder's reduced scale keeps edges crisper than area averaging does. With libjpeg's scales
// down to 1250 pixels, 82 wallpapers (mostly photos) of 2500 to 6000 pixels scored a median of
// 1.6 % off their whole decode (one in ten over 10 %); this way 0.01 % (at most 3.4 %, but for
// one scoring about 1).
inline constexpr int focus_decode_long_side() { return FOCUS_WORKING_SIDE * 2; }

// Size of the working copy of an image of the given size (step 1).
cv::Size focus_working_size(cv::Size image);

// Bytes the metric needs for an image of the given size: the working copy (floats) and a few
// rows, 3 MB for any photo of 4:3 over 1000 pixels wide (the decoded image itself is the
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
    std::vector<double> sharpness;  // per tile, row by row: its largest E; 0 for flat tiles
    std::vector<bool> flat;         // per tile: no edge cell
    // Per tile, row by row, FOCUS_ORIENTATIONS values each (across, down, diagonal,
    // antidiagonal): E, the sharpness of its crispest edge of that orientation.
    std::vector<double> edges;
    int sharpest = -1;              // index of the sharpest tile (the first on ties), -1 when every tile is flat

    // Tile `index`'s rectangle in the analysed image's own pixels (the working copy's tile
    // scaled back, rounded outwards).
    cv::Rect tile_rect(int index) const;
    // FOCUS_SCORE_SCALE times the weakest orientation's largest E over all tiles (step 9); 0
    // without tiles.
    double score() const;
};

// The working copy and the rows the edges are found with, kept from one image to the next. Owned
// and used by one thread at a time.
struct FocusWorkspace {
    FocusWorkspace() = default;
    FocusWorkspace(const FocusWorkspace&) = delete;
    FocusWorkspace& operator=(const FocusWorkspace&) = delete;

    cv::Mat working;            // CV_32FC1, the working copy
    std::vector<float> rows;    // the windows' row maxima and minima (6 rows each) and one row of cells
    std::vector<double> row;    // one source row's weighted sum during the reduction

    // Gives back every buffer.
    void release();
};

// The focus map of an 8-bit, one-channel image of any size.
FocusMap focus_map(const cv::Mat& grey, FocusWorkspace& workspace);
FocusMap focus_map(const cv::Mat& grey);

// The "focus" score of an 8-bit, one-channel image: focus_map(grey).score().
double focus_score(const cv::Mat& grey, FocusWorkspace& workspace);

}  // namespace sharpsift
