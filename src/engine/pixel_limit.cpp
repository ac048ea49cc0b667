#include "engine/pixel_limit.hpp"

#include <stdexcept>
#include <string>

namespace sharpsift {

void check_pixel_count(std::uint64_t width, std::uint64_t height) {
    const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
    if (width == 0 || height == 0) throw std::runtime_error("image has no pixels: " + size);
    // Each side is at most 2^32 here in practice; dividing avoids any overflow anyway.
    if (width > MAX_IMAGE_PIXELS / height) {
        throw std::runtime_error("image too large: " + size + " (the limit is " +
                                 std::to_string(MAX_IMAGE_PIXELS / 1'000'000) + " million pixels)");
    }
}

}  // namespace sharpsift
