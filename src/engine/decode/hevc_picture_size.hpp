// The coded picture sizes in a HEIF file, read from the HEVC decoder configurations ('hvcC'
// properties) of its items, without libheif: libheif (1.15) reads an image's size only from its
// 'ispe' property, which a file may state falsely, and offers no way to the size the decoder will
// really allocate. That size is in each configuration's sequence parameter set (SPS): its
// pic_width_in_luma_samples and pic_height_in_luma_samples.
//
// The parser is small and bounded: it walks the boxes meta > iprp > ipco only, each within its
// parent, and reads at most the fields of an SPS up to the picture size. Anything it can't read is
// left out (libheif then refuses the file, or decodes a picture the decoder's own checks bound).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sharpsift {

struct CodedSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;

    bool operator==(const CodedSize&) const = default;
};

// The picture size an HEVC sequence parameter set NAL unit (with its two-byte header, emulation
// prevention bytes included) gives; nullopt when it is not an SPS or is cut short.
std::optional<CodedSize> hevc_sps_picture_size(std::span<const std::uint8_t> nal);

// The picture size of every SPS in every 'hvcC' property of the file's item properties, in the
// order they appear.
std::vector<CodedSize> heif_coded_sizes(std::span<const std::uint8_t> file);

}  // namespace sharpsift
