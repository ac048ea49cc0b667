// The "focus" metric and its focus map: how crisp the crispest part of the picture is at 100 %,
// that is at the image's own size, so that one threshold means the same for a 1200-pixel export
// and a 45 MP frame: each is judged at its own pixels. A copy of fixed size finds where to look.
//
// Definition (the working copy is stored as floats, sums are taken in double precision):
//  1. Working copy. k = max(1, round(long side / FOCUS_WORKING_SIDE)) (FOCUS_WORKING_SIDE = 1000);
//     the working copy is w x h = floor(W / k) x floor(H / k) (at least 1), pixel (i, j) the
//     exact mean of the k x k block of the 8-bit grey image at rows i k .. i k + k - 1 and
//     columns j k .. j k + k - 1 (columns and rows past the last whole block are left out). An
//     image whose long side is below 1500 is its own working copy (k = 1, never enlarged).
//     I(x, y) is the working copy's value at column x, row y.
//  2. Interior and tiles. Only the cells p = (x, y) at least FOCUS_MARGIN (4) pixels from each
//     edge are looked at, so no border rule is needed. The interior is cut into a grid of
//     FOCUS_GRID x FOCUS_GRID (16 x 16) tiles, tile k of n spanning [m + floor(k L / n),
//     m + floor((k + 1) L / n)) along a side with interior length L and margin m; cell (x, y)
//     belongs to the tile holding pixel (x, y). A copy whose interior is less than FOCUS_GRID
//     pixels wide or high has no tiles and scores 0.
//  3. Noise. sigma = sqrt(pi / 2) / (6 N) * sum |(I * M)(p)| over the interior's rows
//     FOCUS_MARGIN + j * FOCUS_NOISE_STRIDE (every second row), with M = [1 -2 1; -2 4 -2; 1 -2 1]
//     and N the number of pixels summed (Immerkaer's estimate).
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
//     cell is flat. This is the focus map, on the working copy: it says where the crispest edges
//     are, not how crisp they are at 100 %.
//  9. Candidates. Per orientation, the FOCUS_CANDIDATES (6) tiles with the largest E of that
//     orientation (the first by index on ties), among those with an edge of it; their union is
//     the set of candidate tiles, in index order.
// 10. Noise at full size. sigma_f = sqrt(pi / 2) / (6 N) * sum |(G * M)(p)| over the pixels p of
//     the image G itself (8-bit) at least FOCUS_MARGIN pixels from each edge, on the rows
//     FOCUS_MARGIN + j * stride only, stride = FOCUS_FULL_NOISE_STRIDE (4) times k; N the
//     number of pixels summed.
// 11. Full-size edges. Per candidate tile, its rectangle in the image (tile_rect) less a margin of
//     FOCUS_MARGIN pixels from the image's edges holds the cells p measured as in steps 4 to 7 on
//     G itself, with the gate max(16 max(sigma_f, 1), FOCUS_RANGE_SHARE (0.35) (hi_t - lo_t))
//     (s = 0 for a cell that is not an edge, or whose window leaves the image). lo_t and hi_t
//     span the rectangle's grey levels less their tails: of its pixels on every k-th row and
//     column from its top-left one (N of them), lo_t is the lowest level with more than
//     FOCUS_RANGE_TAIL (5 %) of N at or below it, hi_t the highest with more than that at or
//     above it (the values at ranks floor(0.05 N) from either end of the sorted samples). An
//     edge counts only when it stands out in its own region: a faint crisp step among strong
//     blurred ones (the sharp ends of a thin highlight's motion trail or defocus disc, grain on
//     a soft edge) is not one. A cell's run is the 2 FOCUS_RUN + 1 (5) cells along its edge,
//     itself in the middle: p + j (0, 1) across, p + j (1, 0) down, p + j (1, -1) diagonal,
//     p + j (1, 1) antidiagonal, j = -2 .. 2, cells more than FOCUS_RUN from the rectangle
//     counting 0; s' = the mean s over the run (an isolated crisp cell, which grain or the end
//     of a motion trail makes, counts a fifth). F(t, o) is the largest s' of candidate t's edge
//     cells of orientation o, 0 without any.
// 12. Per orientation, B(o) is the largest F over the candidates: the crispest edge of that
//     orientation at 100 %. The score is FOCUS_SCORE_SCALE (100) times the mean of the three
//     smallest B(o), the crispest orientation left out. The sharpest region decides (a sharp
//     subject on a blurred background scores as sharp). A photo moved along one direction keeps
//     crisp edges only along the trail, in one orientation: a trail of w pixels spreads the edges
//     of the orientation it runs across over w pixels, and those of the two diagonal to it over
//     0.7 w (w cos 45 degrees; a trail between two orientations spreads those over 0.92 w and the
//     other two over 0.38 w), so the three weakest are blurred and it scores as blurred, while
//     a sharp photo with few edges of one orientation (a scene of horizontals and verticals has
//     few diagonal ones) is not judged by that one alone. The deciding tile (`sharpest`)
//     is the candidate with the largest F of the weakest orientation (the first on ties; when
//     that orientation has no edge, the candidate with the largest F of any).
//
// Why the working copy at all: it makes the search cheap (the image's own pixels are read once for
// the reduction, row by row, for the noise and the cells together (a noisy picture's cells again,
// with its higher gate), and the full-size work is limited to at most 24 tiles),
// and its tiles are large
// enough at any size to hold a subject. Why judge at full size: blur of 2 pixels at 4000 pixels
// is half a pixel in a 1000-pixel copy, where it no longer shows.
//
// A JPEG is decoded at full size but as its luma alone (jpeg_decoder.hpp), see
// focus_decode_long_side().
//
// Thread safety: the functions are pure; a FocusWorkspace is used by one thread at a time, and
// a FocusMap is a plain value.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace sharpsift {

class AreaReduction;

inline constexpr int FOCUS_WORKING_SIDE = 1000;
inline constexpr int FOCUS_GRID = 16;
inline constexpr int FOCUS_MARGIN = 4;
inline constexpr int FOCUS_ORIENTATIONS = 4;
inline constexpr double FOCUS_EDGE_CONTRAST = 16.0;
inline constexpr double FOCUS_NOISE_FLOOR = 1.0;
inline constexpr double FOCUS_SCORE_SCALE = 100.0;
inline constexpr int FOCUS_CANDIDATES = 6;
inline constexpr int FOCUS_RUN = 2;
inline constexpr int FOCUS_NOISE_STRIDE = 2;
inline constexpr int FOCUS_FULL_NOISE_STRIDE = 4;
inline constexpr double FOCUS_RANGE_SHARE = 0.35;
inline constexpr double FOCUS_RANGE_TAIL = 0.05;

// What the metric asks of a decoder (minimum_decode_long_side, lib.hpp): a long side no decoder
// reduces to, so the picture comes at its full size, the JPEG's luma alone allowed (what
// COLOR_BGR2GRAY computes from the colours, to within a grey level of rounding).
inline constexpr int focus_decode_long_side() { return std::numeric_limits<int>::max(); }

// The reduction factor k of an image of the given size, and its working copy's size (step 1).
int focus_reduction(cv::Size image);
cv::Size focus_working_size(cv::Size image);

// Bytes the metric needs for an image of the given size: a few rows of the working copy (which is
// never held whole) and of its cells, and a few rows of a candidate tile's, about 0.15 MB for a
// 24 MP photo of 3:2 (the decoded image itself is the reader's).
std::size_t focus_memory_bytes(cv::Size image);

// Per-tile local sharpness of one image: what the score is taken from, and what a view can draw
// as a focus overlay or use to find the sharpest region.
struct FocusMap {
    cv::Size image_size;    // the analysed grey image's size
    cv::Size working_size;  // its working copy's size
    int columns = 0;        // tiles across (0 when the image is too small to have any)
    int rows = 0;           // tiles down
    double noise_sigma = 0; // the noise estimate, in grey levels of the working copy
    double full_noise_sigma = 0;  // the noise estimate at full size (step 10)
    std::vector<double> sharpness;  // per tile, row by row: its largest E; 0 for flat tiles
    std::vector<bool> flat;         // per tile: no edge cell
    // Per tile, row by row, FOCUS_ORIENTATIONS values each (across, down, diagonal,
    // antidiagonal): E, the sharpness of its crispest edge of that orientation.
    std::vector<double> edges;
    // The candidate tiles (step 9), by index, and per candidate FOCUS_ORIENTATIONS values: F, its
    // crispest edge of each orientation at full size (step 11).
    std::vector<int> candidates;
    std::vector<double> full_edges;
    // The tile that decided the score at 100 % (step 12): where the 100 % view opens and what
    // the overlay outlines. -1 without candidates (every tile flat, or no tiles).
    int sharpest = -1;

    // Tile `index`'s rectangle in the analysed image's own pixels (the working copy's tile
    // scaled back, rounded outwards).
    cv::Rect tile_rect(int index) const;
    // FOCUS_SCORE_SCALE times the mean of the three weakest orientations' largest F over the
    // candidates (step 12); 0 without candidates.
    double score() const;
};

// The rows of the working copy and those the edges are found with, kept from one image to the
// next (they only grow). Owned and used by one thread at a time.
struct FocusWorkspace {
    FocusWorkspace() = default;
    FocusWorkspace(const FocusWorkspace&) = delete;
    FocusWorkspace& operator=(const FocusWorkspace&) = delete;

    std::vector<float> working_rows;  // a ring of rows of the working copy
    // The windows' row maxima and minima (6 rows each) and the cells' per-column values; then a
    // candidate tile's rings of rows of sharpness and orientation.
    std::vector<float> rows;
    std::vector<std::uint8_t> extremes;  // a ring of rows of a candidate tile's window maxima and minima
    std::vector<std::uint16_t> sums;  // one row of column sums during the reduction
    std::vector<float> noise_sums;  // one row of the noise estimate's sums per column

    // Gives back every buffer.
    void release();
};

// The focus map of an 8-bit, one-channel image of any size, at its full size.
// Its pass over the working copy reads every row of the image but the last few; with `rows_read`
// given, it hands each of them over (for the frame signature's reduction) as it reads it.
FocusMap focus_map(const cv::Mat& grey, FocusWorkspace& workspace, AreaReduction* rows_read = nullptr);
FocusMap focus_map(const cv::Mat& grey);

// The "focus" score of an 8-bit, one-channel image: focus_map(grey).score().
double focus_score(const cv::Mat& grey, FocusWorkspace& workspace);

}  // namespace sharpsift
