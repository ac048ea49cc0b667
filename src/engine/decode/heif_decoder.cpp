// HEIF decoding with libheif: the primary image, its transformations applied, to 8-bit grey.
#include "engine/decode/heif_decoder.hpp"

#include "engine/decode/capture_time.hpp"
#include "engine/decode/hevc_picture_size.hpp"
#include "engine/decode/pixel_limit.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <libheif/heif.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace sharpsift {

namespace {

template <typename T, void (*Free)(T*)>
struct HeifDeleter {
    void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using HeifPtr = std::unique_ptr<T, HeifDeleter<T, Free>>;

using Context = HeifPtr<heif_context, heif_context_free>;
using Handle = HeifPtr<const heif_image_handle, heif_image_handle_release>;
using Image = HeifPtr<const heif_image, heif_image_release>;
using Options = HeifPtr<heif_decoding_options, heif_decoding_options_free>;

void check(const heif_error& error, const char* what) {
    if (error.code == heif_error_Ok) return;
    if (error.code == heif_error_Memory_allocation_error) throw std::bad_alloc();
    if (error.code == heif_error_Unsupported_feature && error.subcode == heif_suberror_Unsupported_codec) {
        throw std::runtime_error(std::string("cannot decode HEIF image: no decoder for its codec is installed (") +
                                 error.message + ")");
    }
    throw std::runtime_error(std::string(what) + ": " + error.message);
}

// The file's context and its primary image's handle (the context must outlive the handle).
struct Primary {
    Context context;
    Handle handle;
};

Primary read_primary(std::span<const std::uint8_t> bytes) {
    Context context(heif_context_alloc());
    if (!context) throw std::bad_alloc();
    check(heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr),
          "not a readable HEIF file");
    heif_image_handle* primary = nullptr;
    check(heif_context_get_primary_image_handle(context.get(), &primary), "not a readable HEIF file");
    return {std::move(context), Handle(primary)};
}

// Refuses, before anything is decoded, a file whose HEVC pictures (the primary image, its grid's
// tiles, thumbnails, alpha planes) are coded far larger than the `width` x `height` its header
// gives the primary image, or over the pixel limit: the decoder allocates the coded size, and
// the memory set aside follows the header.
void check_coded_sizes(std::span<const std::uint8_t> bytes, std::uint64_t width, std::uint64_t height) {
    for (const CodedSize& coded : heif_coded_sizes(bytes)) {
        check_pixel_count(coded.width, coded.height);
        if (piece_too_large(coded.width * coded.height, width * height)) {
            throw std::runtime_error("not a readable HEIF image: a picture in it is coded at " + std::to_string(coded.width) +
                                     " x " + std::to_string(coded.height) + " pixels, far more than the " +
                                     std::to_string(width) + " x " + std::to_string(height) + " its header says");
        }
    }
}

}  // namespace

ImageHeader read_heif_header(std::span<const std::uint8_t> bytes) {
    const Primary primary = read_primary(bytes);
    const ImageHeader header{static_cast<std::uint64_t>(std::max(heif_image_handle_get_width(primary.handle.get()), 0)),
                             static_cast<std::uint64_t>(std::max(heif_image_handle_get_height(primary.handle.get()), 0)), 1};
    check_coded_sizes(bytes, header.width, header.height);
    return header;
}

std::optional<std::int64_t> read_heif_capture_time_ms(std::span<const std::uint8_t> bytes) {
    const Primary primary = read_primary(bytes);
    heif_item_id id = 0;
    if (heif_image_handle_get_list_of_metadata_block_IDs(primary.handle.get(), "Exif", &id, 1) < 1) return std::nullopt;
    std::vector<std::uint8_t> block(heif_image_handle_get_metadata_size(primary.handle.get(), id));
    if (block.empty()) return std::nullopt;
    if (heif_image_handle_get_metadata(primary.handle.get(), id, block.data()).code != heif_error_Ok) return std::nullopt;
    return heif_exif_capture_time_ms(block);
}

void decode_heif(std::span<const std::uint8_t> bytes, cv::Mat& out, bool colour) {
    const Primary primary = read_primary(bytes);
    const Handle& handle = primary.handle;
    const int width = heif_image_handle_get_width(handle.get());
    const int height = heif_image_handle_get_height(handle.get());
    check_pixel_count(static_cast<std::uint64_t>(std::max(width, 0)), static_cast<std::uint64_t>(std::max(height, 0)));
    check_coded_sizes(bytes, static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));

    const Options options(heif_decoding_options_alloc());
    if (!options) throw std::bad_alloc();
    options->ignore_transformations = 0;  // rotation and mirroring applied
    options->convert_hdr_to_8bit = 1;     // 10-bit HEICs come out in 8 bits like every other file
    heif_image* decoded = nullptr;
    check(heif_decode_image(handle.get(), &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options.get()),
          "cannot decode HEIF image");
    const Image image(decoded);

    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (plane == nullptr || heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved) != 8) {
        throw std::runtime_error("cannot decode HEIF image: unexpected picture layout");
    }
    const int decoded_width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int decoded_height = heif_image_get_height(image.get(), heif_channel_interleaved);
    // The memory for it was set aside from the header's size ('ispe'); the coded picture may say
    // otherwise, and is then not the picture the header describes.
    if (std::int64_t{decoded_width} * decoded_height > std::int64_t{width} * height) {
        throw std::runtime_error("cannot decode HEIF image: it decodes to " + std::to_string(decoded_width) + " x " +
                                 std::to_string(decoded_height) + " pixels, more than the " + std::to_string(width) +
                                 " x " + std::to_string(height) + " its header says");
    }
    const cv::Mat rgb(decoded_height, decoded_width, CV_8UC3, const_cast<std::uint8_t*>(plane),
                      static_cast<std::size_t>(stride));
    // libheif writes R, G, B; RGB2GRAY is BGR2GRAY with the channels named the other way round.
    cv::cvtColor(rgb, out, colour ? cv::COLOR_RGB2BGR : cv::COLOR_RGB2GRAY);
}

}  // namespace sharpsift
