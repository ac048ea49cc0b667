// The largest image the engine decodes, checked from a file's header before any pixel buffer is
// allocated, so that a small file announcing a gigantic picture costs nothing.
//
// The limit, 2^29 (about 537 million) pixels, takes the largest photographs people actually
// make, 400 MP pixel-shift composites and 150 MP medium-format files, while a header claiming
// 100,000 x 100,000 pixels is refused at once.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>

namespace sharpsift {

inline constexpr std::uint64_t MAX_IMAGE_PIXELS = std::uint64_t{1} << 29;

// Throws std::runtime_error("image too large: W x H pixels (the limit is ...)") when the image
// is over `limit` pixels, and "image has no pixels: ..." when a side is zero.
void check_pixel_count(std::uint64_t width, std::uint64_t height, std::uint64_t limit = MAX_IMAGE_PIXELS);

}  // namespace sharpsift
