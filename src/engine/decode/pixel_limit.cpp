// The pixel limit and its one check, shared by every decoder.
#include "engine/decode/pixel_limit.hpp"

#include <stdexcept>
#include <string>

namespace sharpsift {

namespace {

std::string limit_text(std::uint64_t limit) {
    if (limit >= 10'000'000) return std::to_string(limit / 1'000'000) + " million pixels";
    return std::to_string(limit) + " pixels";
}

}  // namespace

void check_pixel_count(std::uint64_t width, std::uint64_t height, std::uint64_t limit) {
    const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
    if (width == 0 || height == 0) throw std::runtime_error("image has no pixels: " + size);
    // Each side is at most 2^32 here in practice; dividing avoids any overflow anyway.
    if (width > limit / height) {
        throw std::runtime_error("image too large: " + size + " (the limit is " + limit_text(limit) + ")");
    }
}

}  // namespace sharpsift
